// The device's NAND writer: writes a whole file, page by page, from a page
// aligned start address. Without -p the file must fill whole pages; with -p
// the last page is padded with 0xFF. As mtd-utils 2.x's nandwrite, it checks
// the file against the start address and the partition before writing
// anything, and a refusal exits with 255.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kNandwrite;

int RunTool(FlashTool& tool, int argc, char** argv) {
  bool pad = false;
  uint64_t start = 0;
  tool.Flag('p', "pad", &pad)
      .Flag('m', "markbad")  // the simulated flash has no failing blocks to mark
      .Flag('q', "quiet")
      .Number('s', "start", "start", start);
  std::vector<std::string> args;
  if (!tool.Walk(argc, argv, 1, 2, args)) return tool.status();
  const std::string& device = args[0];
  const std::string file = args.size() == 2 ? args[1] : "-";

  FlashImage image;
  if (!tool.Open(device, true, image)) return tool.status();
  const auto& g = image.geometry();
  if (start % g.writeSize != 0) {
    return tool.Fail("start address " + std::to_string(start) +
                     " is not a multiple of the page size " + std::to_string(g.writeSize));
  }
  std::string error;
  std::vector<unsigned char> data;
  if (!ReadWholeFile(file, data, error)) return tool.Fail(error);
  const size_t partial = data.size() % g.writeSize;
  if (partial != 0) {
    if (!pad) return tool.Fail(file + ": not a whole number of pages; use -p to pad it");
    data.insert(data.end(), g.writeSize - partial, 0xFF);
  }
  if (start > g.size || data.size() > g.size - start) {
    return tool.Fail(file + ": " + std::to_string(data.size()) + " bytes from " +
                     std::to_string(start) + " do not fit in " + device);
  }
  if (!image.Program(start, data, error)) return tool.Fail(error);
  return 0;
}

}  // namespace qv::devsim::flash
