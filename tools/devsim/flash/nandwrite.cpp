// The device's NAND writer: writes a whole file, page by page, from a page
// aligned start address. Without -p the file must fill whole pages; with -p
// the last page is padded with 0xFF. As mtd-utils 2.x's nandwrite, it checks
// the file against the start address and the partition before writing
// anything, and a refusal exits with 255.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_image.h"
#include "tools/devsim/flash/tool_main.h"

namespace {

using qv::devsim::flash::FlashImage;
using qv::devsim::flash::ParseNumber;

constexpr const char* kUsage =
    "usage: nandwrite [-p] [-m] [-q] [-s start] <device> [file]\n"
    "  -p         pad the data to whole pages\n"
    "  -m         mark a block bad when writing it fails\n"
    "  -s start   start address, a multiple of the page size\n"
    "  file       the data to write (standard input when absent or -)\n";

int Fail(const std::string& reason) {
  std::fprintf(stderr, "nandwrite: error!: %s\n", reason.c_str());
  return 255;
}

int Run(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {nullptr, 0, nullptr, 0}};
  bool pad = false;
  uint64_t start = 0;
  int c;
  while ((c = getopt_long(argc, argv, "pmqs:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'p': pad = true; break;
      case 'm': break;  // the simulated flash has no failing blocks to mark
      case 'q':
        break;
      case 's':
        if (!ParseNumber(optarg, start)) return Fail(std::string("bad start \"") + optarg + "\"");
        break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 1;
    }
  }
  if (optind != argc - 1 && optind != argc - 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string device = argv[optind];
  const std::string file = optind == argc - 2 ? argv[optind + 1] : "-";

  std::string error;
  FlashImage image;
  if (!image.Open(device, true, error)) return Fail(error);
  const auto& g = image.geometry();
  if (start % g.writeSize != 0) {
    return Fail("start address " + std::to_string(start) + " is not a multiple of the page size " +
                std::to_string(g.writeSize));
  }
  std::vector<unsigned char> data;
  if (!qv::devsim::flash::ReadWholeFile(file, data, error)) return Fail(error);
  const size_t partial = data.size() % g.writeSize;
  if (partial != 0) {
    if (!pad) return Fail(file + ": not a whole number of pages; use -p to pad it");
    data.insert(data.end(), g.writeSize - partial, 0xFF);
  }
  if (start > g.size || data.size() > g.size - start) {
    return Fail(file + ": " + std::to_string(data.size()) + " bytes from " +
                std::to_string(start) + " do not fit in " + device);
  }
  if (!image.Program(start, data, error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qv::devsim::flash::RunFlashTool("nandwrite", argc, argv, Run); }
