// The device's erase tool, as mtd-utils 2.x's flash_erase behaves: erases a
// count of erase blocks from the block that holds the start address (an
// address off the block grid counts from the start of its block); a count of
// 0 erases to the end of the partition. A count that runs past the end erases
// the blocks up to the end and then fails with 255.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kFlashErase;

int RunTool(FlashTool& tool, int argc, char** argv) {
  bool quiet = false;
  tool.Flag('q', "quiet", &quiet).Flag(0, "silent", &quiet);
  std::vector<std::string> args;
  if (!tool.Walk(argc, argv, 3, 3, args)) return tool.status();
  const std::string& device = args[0];
  uint64_t start = 0;
  uint64_t count = 0;
  if (!tool.ParseOperand(args[1], "start", start) ||
      !tool.ParseOperand(args[2], "block count", count)) {
    return tool.status();
  }

  FlashImage image;
  if (!tool.Open(device, true, image)) return tool.status();
  const auto& g = image.geometry();
  start -= start % g.eraseSize;
  if (start >= g.size) return tool.Fail("start address is beyond the end of " + device);
  const uint64_t blocksLeft = (g.size - start) / g.eraseSize;
  if (count == 0) count = blocksLeft;
  const uint64_t erasable = std::min(count, blocksLeft);
  std::string error;
  if (!image.Erase(start, erasable * g.eraseSize, error)) return tool.Fail(error);
  if (count > blocksLeft) {
    return tool.Fail(device + ": bad eraseblock number " +
                     std::to_string(start / g.eraseSize + blocksLeft) + ", the partition has " +
                     std::to_string(g.size / g.eraseSize) + " eraseblocks");
  }
  if (!quiet) {
    std::printf("Erased %llu blocks of %u bytes from address 0x%08llx\n",
                static_cast<unsigned long long>(count), g.eraseSize,
                static_cast<unsigned long long>(start));
  }
  return 0;
}

}  // namespace qv::devsim::flash
