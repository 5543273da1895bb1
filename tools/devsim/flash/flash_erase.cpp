// The device's erase tool, as mtd-utils 2.x's flash_erase behaves: erases a
// count of erase blocks from the block that holds the start address (an
// address off the block grid counts from the start of its block); a count of
// 0 erases to the end of the partition. A count that runs past the end erases
// the blocks up to the end and then fails with 255, as does a start beyond
// the end (the library's check of the first block past the end fails).
// Progress goes to standard output, one "\rErasing ..." per block.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kFlashErase;

namespace {

void Progress(uint32_t eraseSize, uint64_t address, unsigned percent, const char* end) {
  std::printf("\rErasing %u Kibyte @ %llx -- %2u %% complete %s", eraseSize / 1024,
              static_cast<unsigned long long>(address), percent, end);
  std::fflush(stdout);
}

}  // namespace

int RunTool(FlashTool& tool, int argc, char** argv) {
  bool quiet = false;
  tool.Flag('q', "quiet", &quiet).Flag(0, "silent", &quiet);
  std::vector<std::string> args;
  if (!tool.Walk(argc, argv, 0, SIZE_MAX, args)) return tool.status();
  // Each missing operand is named; too many make all three count as missing.
  const size_t given = args.size() > 3 ? 0 : args.size();
  if (given < 1) tool.Complain("no MTD device specified");
  if (given < 2) tool.Complain("no start erase block specified");
  if (given < 3) tool.Complain("no erase block count specified");
  uint64_t start = 0;
  uint64_t count = 0;
  if (given == 3) {
    (void)tool.ParseNumberText(args[1], "strtoull", start);
    (void)tool.ParseNumberText(args[2], "strtoul", count);
  }
  if (tool.misused()) return tool.UsageError();
  const std::string& device = args[0];

  FlashImage image;
  if (!tool.Open(device, true, image)) return tool.status();
  const auto& g = image.geometry();
  const uint64_t blocks = g.size / g.eraseSize;
  const uint64_t first = start / g.eraseSize;
  if (count == 0) count = first < blocks ? blocks - first : 0;
  std::string error;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t block = first + i;
    if (block >= blocks) {
      const std::string base = device.substr(device.find_last_of('/') + 1);
      std::fprintf(stderr, "libmtd: error!: bad eraseblock number %llu, %s has %llu eraseblocks\n",
                   static_cast<unsigned long long>(block), base.c_str(),
                   static_cast<unsigned long long>(blocks));
      return tool.DieErrno(device + ": MTD get bad block failed", EINVAL);
    }
    if (!quiet)
      Progress(g.eraseSize, block * g.eraseSize, static_cast<unsigned>(i * 100 / count), "");
    if (!image.Erase(block * g.eraseSize, g.eraseSize, error)) return tool.Fail(error);
  }
  if (!quiet && count > 0) Progress(g.eraseSize, (first + count - 1) * g.eraseSize, 100, "\n");
  return 0;
}

}  // namespace qv::devsim::flash
