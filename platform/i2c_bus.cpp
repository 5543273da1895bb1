#include "platform/i2c_bus.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#if __has_include(<linux/i2c-dev.h>)
#include <linux/i2c-dev.h>
#endif

// The request numbers are part of the kernel's user interface and have not
// changed since i2c-dev appeared; a build without the kernel headers still
// gets the right values.
#ifndef I2C_SLAVE
#define I2C_SLAVE 0x0703
#endif
#ifndef I2C_SLAVE_FORCE
#define I2C_SLAVE_FORCE 0x0706
#endif
static_assert(I2C_SLAVE == 0x0703 && I2C_SLAVE_FORCE == 0x0706, "i2c-dev slave requests");

namespace qv::platform {

bool LinuxI2cBus::Open(const std::string& device) {
  fd_.Reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool LinuxI2cBus::SelectSlave(uint16_t address, SlaveMode mode) {
  if (!fd_) {
    lastError_ = EBADF;
    return false;
  }
  const unsigned long request = mode == SlaveMode::kForce ? I2C_SLAVE_FORCE : I2C_SLAVE;
  if (::ioctl(fd_.Get(), request, static_cast<unsigned long>(address)) < 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

ssize_t LinuxI2cBus::Write(const uint8_t* data, size_t length) {
  if (!fd_) {
    lastError_ = EBADF;
    return -1;
  }
  ssize_t n = ::write(fd_.Get(), data, length);
  if (n < 0) lastError_ = errno;
  return n;
}

ssize_t LinuxI2cBus::Read(uint8_t* data, size_t length) {
  if (!fd_) {
    lastError_ = EBADF;
    return -1;
  }
  ssize_t n = ::read(fd_.Get(), data, length);
  if (n < 0) lastError_ = errno;
  return n;
}

void LinuxI2cBus::Close() { fd_.Reset(); }

}  // namespace qv::platform
