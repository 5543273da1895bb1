// The Linux bus layer over ordinary character devices: this machine has no
// I2C bus, but /dev/null shows how each call reports its outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/i2c_bus.h"

namespace {

using qv::platform::I2cBus;
using qv::platform::LinuxI2cBus;

TEST(LinuxI2cBus, OpenFailureKeepsTheErrorAndLeavesTheBusUnusable) {
  LinuxI2cBus bus;
  EXPECT_FALSE(bus.Open("/nonexistent/i2c-0"));
  EXPECT_EQ(bus.LastError(), ENOENT);
  uint8_t byte = 0x0F;
  EXPECT_FALSE(bus.SelectSlave(0x68, I2cBus::SlaveMode::kForce));
  EXPECT_EQ(bus.Write(&byte, 1), -1);
  EXPECT_EQ(bus.Read(&byte, 1), -1);
  EXPECT_EQ(bus.LastError(), EBADF);
  bus.Close();
}

TEST(LinuxI2cBus, ReportsTheDevicesAnswersAsTheyCome) {
  LinuxI2cBus bus;
  ASSERT_TRUE(bus.Open("/dev/null"));
  // Not an i2c-dev device: the kernel refuses both slave requests.
  EXPECT_FALSE(bus.SelectSlave(0x68, I2cBus::SlaveMode::kForce));
  // qemu-user does not pass I2C requests on to the kernel: it answers ENOSYS.
  const bool emulated = QV_TARGET_EMULATOR[0] != '\0';
  EXPECT_EQ(bus.LastError(), emulated ? ENOSYS : ENOTTY);
  EXPECT_FALSE(bus.SelectSlave(0x68, I2cBus::SlaveMode::kExclusive));
  const uint8_t out[2] = {0x0F, 0x40};
  EXPECT_EQ(bus.Write(out, sizeof out), 2);
  uint8_t in = 0;
  EXPECT_EQ(bus.Read(&in, 1), 0) << "end of data is a short read, not an error";
  bus.Close();
  EXPECT_EQ(bus.Write(out, 1), -1) << "closed";
}

std::vector<int> DescriptorsOnDevNull() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == "/dev/null") fds.push_back(fd);
  }
  return fds;
}

TEST(LinuxI2cBus, DescriptorIsNotInheritedByCommandsStartedLater) {
  const std::vector<int> before = DescriptorsOnDevNull();
  LinuxI2cBus bus;
  ASSERT_TRUE(bus.Open("/dev/null"));
  std::vector<int> opened;
  for (int fd : DescriptorsOnDevNull()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(::fcntl(opened[0], F_GETFD) & FD_CLOEXEC, 0);
  bus.Close();
  EXPECT_EQ(DescriptorsOnDevNull(), before) << "Close releases the descriptor";
}

}  // namespace
