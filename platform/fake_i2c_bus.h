#pragma once
// An I2C bus for tests: one register-based chip (256 one-byte registers and a
// register pointer, the way most clock and sensor chips work), a record of
// every operation in order, and scripted failures.
//
// A write sets the register pointer from its first byte and stores any
// further bytes from there on; a read returns registers from the pointer.
// Both advance the pointer. A scripted result makes a short or failed
// transfer: the caller gets the scripted count and only that many bytes
// reach the chip or the caller (none for -1).
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "platform/i2c_bus.h"

namespace qv::platform {

class FakeI2cBus final : public I2cBus {
 public:
  bool Open(const std::string& device) override;
  bool SelectSlave(uint16_t address, SlaveMode mode) override;
  ssize_t Write(const uint8_t* data, size_t length) override;
  ssize_t Read(uint8_t* data, size_t length) override;
  void Close() override;

  // Script.
  bool openFails = false;
  bool selectFails = false;
  // Results of the next Write or Read calls, in order (-1: error).
  std::deque<ssize_t> writeResults;
  std::deque<ssize_t> readResults;
  std::array<uint8_t, 256> registers{};

  // Record, one entry per call: "open /dev/i2c-0", "slave 0x68 force"
  // ("slave 0x68" when exclusive),
  // "write 0f 40", "read 1", "close". Failed calls are recorded as well.
  std::vector<std::string> events;

  bool IsOpen() const { return open_; }

 private:
  // How many bytes a transfer of `length` moves: the next of `results` when
  // one is scripted, else all; -1 with the error set when the bus is not
  // open or the result is a failure.
  ssize_t Transferred(std::deque<ssize_t>& results, size_t length);

  bool open_ = false;
  uint8_t pointer_ = 0;
};

}  // namespace qv::platform
