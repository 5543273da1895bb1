// The device's erase tool, as mtd-utils 2.x's flash_erase behaves: erases a
// count of erase blocks from the block that holds the start address (an
// address off the block grid counts from the start of its block); a count of
// 0 erases to the end of the partition. A count that runs past the end erases
// the blocks up to the end and then fails with 255.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/devsim/flash/flash_image.h"
#include "tools/devsim/flash/tool_main.h"

namespace {

using qv::devsim::flash::FlashImage;
using qv::devsim::flash::ParseNumber;

constexpr const char* kUsage =
    "usage: flash_erase [-q] <device> <start> <block-count>\n"
    "  start        start address (its erase block is the first erased)\n"
    "  block-count  erase blocks to erase; 0 erases to the end of the device\n";

int Fail(const std::string& reason) {
  std::fprintf(stderr, "flash_erase: error!: %s\n", reason.c_str());
  return 255;
}

int Run(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {nullptr, 0, nullptr, 0}};
  bool quiet = false;
  int c;
  while ((c = getopt_long(argc, argv, "q", kLong, nullptr)) != -1) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 1;
    }
  }
  if (optind != argc - 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string device = argv[optind];
  uint64_t start = 0;
  uint64_t count = 0;
  if (!ParseNumber(argv[optind + 1], start)) {
    return Fail(std::string("bad start \"") + argv[optind + 1] + "\"");
  }
  if (!ParseNumber(argv[optind + 2], count)) {
    return Fail(std::string("bad block count \"") + argv[optind + 2] + "\"");
  }

  std::string error;
  FlashImage image;
  if (!image.Open(device, true, error)) return Fail(error);
  const auto& g = image.geometry();
  start -= start % g.eraseSize;
  if (start >= g.size) return Fail("start address is beyond the end of " + device);
  const uint64_t blocksLeft = (g.size - start) / g.eraseSize;
  if (count == 0) count = blocksLeft;
  const uint64_t erasable = std::min(count, blocksLeft);
  if (!image.Erase(start, erasable * g.eraseSize, error)) return Fail(error);
  if (count > blocksLeft) {
    return Fail(device + ": bad eraseblock number " +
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

}  // namespace

int main(int argc, char** argv) { return qv::devsim::flash::RunFlashTool("flash_erase", argc, argv, Run); }
