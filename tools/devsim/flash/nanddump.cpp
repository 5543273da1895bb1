// The device's NAND reader, as mtd-utils 2.x's nanddump behaves: the data
// alone by default (--omitoob says so explicitly), each page followed by its
// spare (out-of-band) bytes with -o, which read as erased (0xFF) on the
// simulated flash. The dump holds exactly the asked length (the last page
// cut short), or runs to the end of the partition; a start beyond the end
// dumps nothing and succeeds. The output file is made before the start
// address is checked, so a refused dump leaves it empty. Unless -q, the
// partition's statistics and what is dumped go to standard error (the dump
// itself may be on standard output).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kNanddump;

int RunTool(FlashTool& tool, int argc, char** argv) {
  std::string file = "-";
  bool withOob = false;
  bool quiet = false;
  uint64_t start = 0;
  uint64_t length = 0;
  tool.Text('f', "file", file)
      .Flag('o', "oob", &withOob)
      .Flag(0, "omitoob", &withOob, false)
      .Flag('q', "quiet", &quiet)
      .Number('l', "length", length)
      .Number('s', "startaddress", start);
  std::vector<std::string> args;
  if (!tool.Walk(argc, argv, 1, 1, args)) return tool.status();
  const std::string& device = args[0];

  std::string error;
  FlashImage image;
  if (!tool.Open(device, false, image)) return tool.status();
  // The simulated flash corrects nothing and has no bad blocks.
  if (!quiet) {
    std::fputs(
        "ECC failed: 0\nECC corrected: 0\nNumber of bad blocks: 0\nNumber of bbt blocks: 0\n",
        stderr);
  }
  if (file != "-" && !WriteWholeFile(file, {}, error)) return tool.Fail(error);
  const auto& g = image.geometry();
  if (start % g.writeSize != 0) {
    char pageSize[32];
    std::snprintf(pageSize, sizeof pageSize, "0x%x", g.writeSize);
    return tool.Fail(std::string("the start address (-s parameter) is not page-aligned!\n"
                                 "The pagesize of this NAND Flash is ") +
                     pageSize + ".");
  }
  const uint64_t end = length == 0 ? g.size : std::min(g.size, start + length);
  if (!quiet) {
    std::fprintf(stderr,
                 "Block size %u, page size %u, OOB size %u\n"
                 "Dumping data starting at 0x%08llx and ending at 0x%08llx...\n",
                 g.eraseSize, g.writeSize, g.oobSize, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(end));
  }
  if (start >= g.size) return WriteWholeFile(file, {}, error) ? 0 : tool.Fail(error);
  const uint64_t pagesEnd = (end + g.writeSize - 1) / g.writeSize * g.writeSize;

  std::vector<unsigned char> pagesRead;
  if (!image.Read(start, pagesEnd - start, pagesRead, error)) return tool.Fail(error);
  std::vector<unsigned char> out;
  out.reserve(pagesRead.size() / g.writeSize * (g.writeSize + g.oobSize));
  for (uint64_t page = start; page < end; page += g.writeSize) {
    const auto first = pagesRead.begin() + static_cast<std::ptrdiff_t>(page - start);
    out.insert(out.end(), first,
               first + static_cast<std::ptrdiff_t>(std::min<uint64_t>(g.writeSize, end - page)));
    if (withOob) out.insert(out.end(), g.oobSize, 0xFF);
  }
  if (!WriteWholeFile(file, out, error)) return tool.Fail(error);
  return 0;
}

}  // namespace qv::devsim::flash
