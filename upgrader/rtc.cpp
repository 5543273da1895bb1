#include "upgrader/rtc.h"

#include <cstdint>
#include <cstdio>

#include "platform/i2c_bus.h"
#include "utils/file_helpers.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils {

namespace {
// The clock's driver publishes this attribute only when the clock is fitted.
constexpr const char* kRtcPresenceAttribute = "/sys/bus/i2c/devices/0-0068/flags";
constexpr int kRtcBus = 0;
constexpr uint16_t kRtcSlave = 0x68;
// Flags register and its oscillator-fail bit (M41T8x-style register map).
constexpr uint8_t kFlagsRegister = 0x0F;
constexpr uint8_t kOscillatorStopBit = 0x04;

// Closes an opened bus however the check ends.
class BusCloser {
 public:
  explicit BusCloser(qv::platform::I2cBus& bus) : bus_(bus) {}
  BusCloser(const BusCloser&) = delete;
  BusCloser& operator=(const BusCloser&) = delete;
  ~BusCloser() { bus_.Close(); }

 private:
  qv::platform::I2cBus& bus_;
};
}  // namespace

void ClearRtcOscillatorStopFlag(qv::platform::I2cBus& bus) {
  char device[32];
  std::snprintf(device, sizeof device, "/dev/i2c-%d", kRtcBus);
  if (!bus.Open(device)) {
    LogToUpgradeLog("Unable to open I2C device to check RTC");
    return;
  }
  const BusCloser closer(bus);
  // The clock's own driver serves this address (its attribute is how we knew
  // the clock is there), so the kernel only lets us in with the forced form.
  if (!bus.SelectSlave(kRtcSlave, qv::platform::I2cBus::SlaveMode::kForce)) {
    LogToUpgradeLog("Unable to Set I2C slave to RTC");
    return;
  }
  const uint8_t pointer = kFlagsRegister;
  if (bus.Write(&pointer, 1) != 1) {
    LogToUpgradeLog("Unable to set RTC to flags register");
    return;
  }
  uint8_t flags = 0;
  if (bus.Read(&flags, 1) != 1) {
    LogToUpgradeLog("Unable to read RTC flags register");
    return;
  }
  if ((flags & kOscillatorStopBit) != 0) {
    // Every other flag is written back as read: only the stop flag is ours.
    const uint8_t update[2] = {kFlagsRegister, static_cast<uint8_t>(flags & ~kOscillatorStopBit)};
    if (bus.Write(update, sizeof update) != static_cast<ssize_t>(sizeof update)) {
      LogToUpgradeLog("Unable to clear RTC OSC flag");
    }
  }
}

void ClearRtcOscillatorStopFlag() {
  if (!FileExists(kRtcPresenceAttribute)) return;
  qv::platform::LinuxI2cBus bus;
  ClearRtcOscillatorStopFlag(bus);
}

}  // namespace qv::upgrader::utils
