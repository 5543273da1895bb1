/*
 * Logs each bus call in events before its outcome is decided, so failures show up too. Write and
 * Read take their byte count from Transferred and share pointer_, so a Read carries on where the
 * last transfer stopped. Transfers need a successful Open first, but no SelectSlave.
 */
#include "platform/fake_i2c_bus.h"

#include <cerrno>
#include <cstdio>

namespace qv::platform {

namespace {
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xFFu);
  return text;
}

}  // namespace

ssize_t FakeI2cBus::Transferred(std::deque<ssize_t>& results, size_t length) {
  // A closed bus fails before the queue is touched, so a scripted result waits for the next
  // transfer on an open bus.
  if (!open_) {
    lastError_ = EBADF;
    return -1;
  }
  ssize_t n = static_cast<ssize_t>(length);
  if (!results.empty()) {
    n = results.front();
    results.pop_front();
  }
  if (n < 0) lastError_ = EIO;
  return n;
}

bool FakeI2cBus::Open(const std::string& device) {
  events.push_back("open " + device);
  if (openFails) {
    lastError_ = ENOENT;
    return false;
  }
  open_ = true;
  return true;
}

bool FakeI2cBus::SelectSlave(uint16_t address, SlaveMode mode) {
  events.push_back("slave 0x" + Hex(address) + (mode == SlaveMode::kForce ? " force" : ""));
  if (!open_ || selectFails) {
    lastError_ = open_ ? EBUSY : EBADF;
    return false;
  }
  return true;
}

ssize_t FakeI2cBus::Write(const uint8_t* data, size_t length) {
  std::string event = "write";
  for (size_t i = 0; i < length; ++i) event += " " + Hex(data[i]);
  events.push_back(event);
  const ssize_t n = Transferred(writeResults, length);
  if (n < 0) return n;
  // A scripted count above length is returned unchanged, but copying stops at length.
  for (size_t i = 0; i < static_cast<size_t>(n) && i < length; ++i) {
    if (i == 0) {
      pointer_ = data[0];
    } else {
      // The 8-bit pointer wraps: writing ff 01 02 stores 01 in register 0xff and 02 in register
      // 0x00.
      registers[pointer_++] = data[i];
    }
  }
  return n;
}

ssize_t FakeI2cBus::Read(uint8_t* data, size_t length) {
  events.push_back("read " + std::to_string(length));
  const ssize_t n = Transferred(readResults, length);
  if (n < 0) return n;
  for (size_t i = 0; i < static_cast<size_t>(n) && i < length; ++i) data[i] = registers[pointer_++];
  return n;
}

void FakeI2cBus::Close() {
  events.push_back("close");
  // Registers, pointer and unused scripted results outlive the close.
  open_ = false;
}

}  // namespace qv::platform
