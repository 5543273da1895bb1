// The device's NAND writer: writes a whole file, page by page, from a page
// aligned start address. Without -p the file must fill whole pages; with -p
// the last page is padded with 0xFF. As mtd-utils 2.x's nandwrite, it checks
// the file against the start address and the partition before writing
// anything, and a refusal exits with 255. Unless -q, each erase block it
// writes to is named on standard output.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kNandwrite;

namespace {

constexpr const char* kPartial = "Data was only partially written due to error";

}  // namespace

int RunTool(FlashTool& tool, int argc, char** argv) {
  bool pad = false;
  bool quiet = false;
  uint64_t start = 0;
  tool.Flag('p', "pad", &pad)
      .Flag('m', "markbad")  // the simulated flash has no failing blocks to mark
      .Flag('q', "quiet", &quiet)
      .Number('s', "start", start);
  std::vector<std::string> args;
  if (!tool.Walk(argc, argv, 1, 2, args)) return tool.status();
  const std::string& device = args[0];
  const std::string file = args.size() == 2 ? args[1] : "-";

  FlashImage image;
  if (!tool.Open(device, true, image)) return tool.status();
  const auto& g = image.geometry();
  if (start % g.writeSize != 0) {
    char pageSize[32];
    std::snprintf(pageSize, sizeof pageSize, "0x%x", g.writeSize);
    return tool.Die(std::string("The start address is not page-aligned !\n"
                                "The pagesize of this NAND Flash is ") +
                    pageSize + ".\n");
  }
  std::string error;
  std::vector<unsigned char> data;
  if (!ReadWholeFile(file, data, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return tool.DieErrno(kPartial, EINVAL);
  }
  const size_t partial = data.size() % g.writeSize;
  if (partial != 0) {
    if (!pad) {
      std::fputs("Input file is not page-aligned. Use the padding option.\n", stderr);
      return tool.DieErrno(kPartial, 0);
    }
    data.insert(data.end(), g.writeSize - partial, 0xFF);
  }
  if (start > g.size || data.size() > g.size - start) {
    std::fprintf(stderr,
                 "Image %zu bytes, NAND page %u bytes, OOB area %u bytes, device size %llu bytes\n",
                 data.size() - (partial == 0 ? 0 : g.writeSize - partial), g.writeSize, g.oobSize,
                 static_cast<unsigned long long>(g.size));
    return tool.Fail(file + ": " + std::to_string(data.size()) + " bytes from " +
                     std::to_string(start) + " do not fit in " + device);
  }
  if (!quiet) {
    for (uint64_t block = start / g.eraseSize; block * g.eraseSize < start + data.size(); ++block) {
      std::printf("Writing data to block %llu at offset 0x%llx\n",
                  static_cast<unsigned long long>(block),
                  static_cast<unsigned long long>(block * g.eraseSize));
    }
  }
  if (!image.Program(start, data, error)) return tool.Fail(error);
  return 0;
}

}  // namespace qv::devsim::flash
