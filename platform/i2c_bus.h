#pragma once
// A small I2C bus layer of our own, so that the code driving devices on the
// bus can run against a fake on machines that have no I2C bus.
//
// Usage: Open the bus device, SelectSlave, then plain Write/Read transfers to
// that slave (a write of a register number followed by a read is how most
// register-based chips are read), and Close. Nothing here retries.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/unique_fd.h"

namespace qv::platform {

class I2cBus {
 public:
  virtual ~I2cBus() = default;

  // Opens the bus device (e.g. "/dev/i2c-0") for reading and writing. Returns
  // false when it cannot be opened; the bus is then closed.
  [[nodiscard]] virtual bool Open(const std::string& device) = 0;

  // How a slave is chosen. The kernel refuses a plain selection of an address
  // that one of its drivers serves; talking to such a chip beside its driver
  // needs the forced form.
  enum class SlaveMode {
    kExclusive,  // i2c-dev I2C_SLAVE (0x0703)
    kForce,      // i2c-dev I2C_SLAVE_FORCE (0x0706)
  };

  // Addresses every later transfer to the 7-bit slave `address`. Returns
  // false when the bus refuses the address or is not open.
  [[nodiscard]] virtual bool SelectSlave(uint16_t address, SlaveMode mode) = 0;

  // One write transfer of `length` bytes. Returns the number of bytes the bus
  // took, or -1 on an error (also when not open).
  [[nodiscard]] virtual ssize_t Write(const uint8_t* data, size_t length) = 0;

  // One read transfer of up to `length` bytes into `data`. Returns the number
  // of bytes read, or -1 on an error (also when not open).
  [[nodiscard]] virtual ssize_t Read(uint8_t* data, size_t length) = 0;

  // Releases the bus device. Harmless when not open.
  virtual void Close() = 0;

  // errno of the last failed operation, 0 when none failed yet.
  int LastError() const { return lastError_; }

 protected:
  int lastError_ = 0;
};

// The Linux i2c-dev interface: a character device per bus, the slave chosen
// with the I2C_SLAVE or I2C_SLAVE_FORCE request, transfers as read(2)/write(2). The descriptor
// is close-on-exec so that commands started later do not inherit the bus.
class LinuxI2cBus final : public I2cBus {
 public:
  LinuxI2cBus() = default;
  bool Open(const std::string& device) override;
  bool SelectSlave(uint16_t address, SlaveMode mode) override;
  ssize_t Write(const uint8_t* data, size_t length) override;
  ssize_t Read(uint8_t* data, size_t length) override;
  void Close() override;

 private:
  qv::upgrader::utils::UniqueFd fd_;
};

}  // namespace qv::platform
