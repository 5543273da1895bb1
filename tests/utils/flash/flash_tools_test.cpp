// The device's flash tools behave like raw flash where callers can tell
// (programming only clears bits, erasing works on whole blocks, NAND is
// written in whole pages) and like mtd-utils 2.x where the tools differ from
// one another: the same case table that ran against the real tools on a real
// kernel (the system tier) gives the same lines here.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/device_required.h"
#include "tests/support/driver_run.h"

namespace {

using qv::devsim::testing::Device;
using namespace qv::testing;

constexpr size_t kImageSize = 64 * 1024;
const Mtd kNor{3, "boot", "nor", 1, 4096};
const Mtd kNand{3, "rootfs", "nand", 2048, 16384};

TEST(FlashTools, BehaveLikeRawFlash) {
  QV_DEVSIM_REQUIRE();
  const std::string image = Pattern(kImageSize);
  const std::string src(3000, '\x0f');
  std::string anded = image.substr(0, 4);
  for (char& c : anded) c = static_cast<char>(c & 0x0f);
  const struct {
    const char* name;
    Mtd mtd;
    std::string script;
    int exitStatus;
    std::string output;  // "" when not checked
    std::string flashAfter;
  } cases[] = {
      {"NOR write clears bits only", kNor, "mtd_debug write /dev/mtd3 0 4 /tmp/src", 0, "",
       With(image, 0, anded)},
      {"NOR erase off the block grid", kNor, "mtd_debug erase /dev/mtd3 100 4096", 1, "", image},
      // What lies before the end is copied, and the read still fails.
      {"NOR read past the end", kNor,
       "mtd_debug read /dev/mtd3 65000 1000 /tmp/d; echo $? $(wc -c < /tmp/d)", 0, "1 536\n",
       image},
      {"NOR write from a short file", kNor, "mtd_debug write /dev/mtd3 0 4000 /tmp/src", 1, "",
       image},
      {"NAND dump holds the data alone without -o", kNand,
       "nanddump -f /tmp/d -l 100 /dev/mtd3 && wc -c < /tmp/d", 0, "100\n", image},
      {"NAND dump with -o follows each page with its spare bytes", kNand,
       "nanddump -o -f /tmp/d -l 2100 /dev/mtd3 && wc -c < /tmp/d", 0, "2228\n", image},
      {"NAND dump of a whole page with --omitoob", kNand,
       "nanddump --omitoob -f /tmp/d -l 2048 -s 2048 /dev/mtd3 && cmp -s /tmp/d /tmp/page1 && "
       "echo same",
       0, "same\n", image},
      {"NAND dump off the page grid", kNand, "nanddump -f /tmp/d -s 100 /dev/mtd3", 1, "", image},
      {"NAND write of a partial page without -p", kNand, "nandwrite -m -s 0 /dev/mtd3 /tmp/src",
       255, "", image},
      {"NAND write off the page grid", kNand, "nandwrite -p -s 1000 /dev/mtd3 /tmp/src", 255, "",
       image},
      {"NAND write past the end", kNand, "nandwrite -p -s 63488 /dev/mtd3 /tmp/src", 255, "",
       image},
      {"NAND erase to the end", kNand, "flash_erase /dev/mtd3 16384 0", 0, "",
       With(image, 16384, std::string(kImageSize - 16384, '\xff'))},
      // The blocks up to the end are erased before the tool fails.
      {"NAND erase past the end", kNand, "flash_erase /dev/mtd3 16384 4", 255, "",
       With(image, 16384, std::string(kImageSize - 16384, '\xff'))},
      // An address off the grid counts from the start of its block.
      {"NAND erase off the block grid", kNand, "flash_erase /dev/mtd3 2048 1", 0, "",
       With(image, 0, std::string(16384, '\xff'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    const std::string path = HostFile(device, "mtd3.img", image);
    AddMtd(device, c.mtd, path);
    device.RamFile("/tmp/src", src).RamFile("/tmp/page1", image.substr(2048, 2048));
    const auto run = device.Shell(c.script);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output << run.errors;
    if (!c.output.empty()) {
      EXPECT_EQ(run.output, c.output);
    }
    EXPECT_TRUE(ReadWholeFile(path) == c.flashAfter) << "flash differs after the call";
  }
}

// The case table of tool_table.sh against the stand-ins, on partitions of
// the geometry the real-kernel tier gives its tools, must print what the
// real tools printed (tool_table.expected).
TEST(FlashTools, FollowTheRealTools) {
  QV_DEVSIM_REQUIRE();
  const std::string script = ReadWholeFile(QV_TOOL_TABLE_DIR "/tool_table.sh");
  const std::string expected = ReadWholeFile(QV_TOOL_TABLE_DIR "/tool_table.expected");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(expected.empty());
  constexpr size_t kTableSize = 2 * 1024 * 1024;
  Device device;
  const std::string blank(kTableSize, '\xff');
  AddMtd(device, Mtd{1, "table", "nand", 2048, 131072}, HostFile(device, "mtd1.img", blank));
  AddMtd(device, Mtd{6, "nor-table", "nor", 1, 262144}, HostFile(device, "mtd6.img", blank));
  device.RamFile("/tmp/tool_table.sh", script);
  const auto run = device.Shell("sh /tmp/tool_table.sh /dev/mtd1 /dev/mtd6");
  EXPECT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, expected) << run.errors;
}

}  // namespace
