#pragma once
// Repair of the external real-time clock's oscillator-stop flag. While the
// flag is set the clock's driver does not trust the clock's time, so the
// time would be lost across the reset that ends the upgrade. The repair is
// best effort: each failure writes one record to the upgrade log and ends it.
namespace qv::platform {
class I2cBus;
}

namespace qv::upgrader::utils {

// When the clock's driver exposes /sys/bus/i2c/devices/0-0068/flags, clears
// the flag over /dev/i2c-0 (see the overload). Without that attribute the
// unit has no such clock: nothing is opened and nothing is logged.
void ClearRtcOscillatorStopFlag();

// The repair itself over `bus`, without the presence test: opens
// "/dev/i2c-0", selects slave 0x68 (forced: the clock's driver holds that
// address), points at the flags register 0x0F,
// reads it and, when bit 0x04 is set, writes it back with only that bit
// cleared. Closes the bus on every path once it was opened.
void ClearRtcOscillatorStopFlag(qv::platform::I2cBus& bus);

}  // namespace qv::upgrader::utils
