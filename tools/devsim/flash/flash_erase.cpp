// The device's erase tool: erases a count of erase blocks from a block
// aligned start address; a count of 0 erases to the end of the partition.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "tools/devsim/flash/flash_image.h"
#include "tools/devsim/flash/tool_main.h"

namespace {

using qv::devsim::flash::FlashImage;
using qv::devsim::flash::ParseNumber;

constexpr const char* kUsage =
    "usage: flash_erase [-q] <device> <start> <block-count>\n"
    "  start        start address, a multiple of the erase block size\n"
    "  block-count  erase blocks to erase; 0 erases to the end of the device\n";

int Fail(const std::string& reason) {
  std::fprintf(stderr, "flash_erase: %s\n", reason.c_str());
  return 1;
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
  if (start % g.eraseSize != 0) {
    return Fail("start address " + std::to_string(start) +
                " is not a multiple of the erase block size " + std::to_string(g.eraseSize));
  }
  if (start > g.size) return Fail("start address is beyond the end of " + device);
  const uint64_t blocksLeft = (g.size - start) / g.eraseSize;
  if (count == 0) count = blocksLeft;
  if (count > blocksLeft) {
    return Fail(std::to_string(count) + " blocks from " + std::to_string(start) +
                " run past the end of " + device);
  }
  if (!image.Erase(start, count * g.eraseSize, error)) return Fail(error);
  if (!quiet) {
    std::printf("Erased %llu blocks of %u bytes from address 0x%08llx\n",
                static_cast<unsigned long long>(count), g.eraseSize,
                static_cast<unsigned long long>(start));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qv::devsim::flash::RunFlashTool("flash_erase", argc, argv, Run); }
