// The device's NAND reader. It reads whole pages: a length that is not a
// multiple of the page size is rounded up, so the dump can be longer than
// asked. Without -o each page is followed by its spare (out-of-band) bytes,
// which read as erased (0xFF) on the simulated flash.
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
    "usage: nanddump [-o] [-f file] [-s start] [-l length] <device>\n"
    "  -f file    write the dump to file (standard output when absent)\n"
    "  -o         leave out the out-of-band bytes\n"
    "  -s start   start address, a multiple of the page size\n"
    "  -l length  bytes to dump, rounded up to whole pages (to the end when absent or 0)\n";

int Fail(const std::string& reason) {
  std::fprintf(stderr, "nanddump: %s\n", reason.c_str());
  return 1;
}

int Run(int argc, char** argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  std::string file = "-";
  bool omitOob = false;
  uint64_t start = 0;
  uint64_t length = 0;
  int c;
  while ((c = getopt_long(argc, argv, "f:ol:s:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'f': file = optarg; break;
      case 'o': omitOob = true; break;
      case 'l':
        if (!ParseNumber(optarg, length)) return Fail(std::string("bad length \"") + optarg + "\"");
        break;
      case 's':
        if (!ParseNumber(optarg, start)) return Fail(std::string("bad start \"") + optarg + "\"");
        break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 1;
    }
  }
  if (optind != argc - 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string device = argv[optind];

  std::string error;
  FlashImage image;
  if (!image.Open(device, false, error)) return Fail(error);
  const auto& g = image.geometry();
  if (start % g.writeSize != 0) {
    return Fail("start address " + std::to_string(start) + " is not a multiple of the page size " +
                std::to_string(g.writeSize));
  }
  if (start >= g.size) return Fail("start address is beyond the end of " + device);
  uint64_t end = g.size;
  if (length != 0) {
    const uint64_t pages = (length + g.writeSize - 1) / g.writeSize;
    if (pages <= (g.size - start) / g.writeSize) end = start + pages * g.writeSize;
  }

  std::vector<unsigned char> pagesRead;
  if (!image.Read(start, end - start, pagesRead, error)) return Fail(error);
  std::vector<unsigned char> out;
  if (omitOob || g.oobSize == 0) {
    out.swap(pagesRead);
  } else {
    out.reserve(pagesRead.size() / g.writeSize * (g.writeSize + g.oobSize));
    for (size_t page = 0; page < pagesRead.size(); page += g.writeSize) {
      out.insert(out.end(), pagesRead.begin() + static_cast<std::ptrdiff_t>(page),
                 pagesRead.begin() + static_cast<std::ptrdiff_t>(page + g.writeSize));
      out.insert(out.end(), g.oobSize, 0xFF);
    }
  }
  if (!qv::devsim::flash::WriteWholeFile(file, out, error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qv::devsim::flash::RunFlashTool("nanddump", argc, argv, Run); }
