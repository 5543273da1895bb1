// Runs inside the device (registered with qv_devsim_gtest): every case gets
// a fresh device, so what one case leaves on the flash or in RAM is gone
// for the next, and the fixed paths a case touches are the device's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool Exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// Both cases create the same files; whichever runs second would find them
// if the cases shared a device.
void ClaimFixedPaths() {
  ASSERT_NE(std::getenv("DEVSIM"), nullptr) << "not running inside devsim";
  EXPECT_FALSE(Exists("/etc/upgrade_started"));
  EXPECT_FALSE(Exists("/tmp/upgrade_log"));
  std::ofstream("/etc/upgrade_started") << "";
  std::ofstream("/tmp/upgrade_log") << "2024035 14:07:09 - Upg: V0.0.1: Beginning upgrade\n";
  EXPECT_TRUE(Exists("/etc/upgrade_started"));
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  EXPECT_EQ(root.f_bsize, 1024u) << "/ is not the device's flash";
}

TEST(InsideDeviceTest, FirstCaseHasItsOwnDevice) { ClaimFixedPaths(); }
TEST(InsideDeviceTest, SecondCaseHasItsOwnDevice) { ClaimFixedPaths(); }

}  // namespace
