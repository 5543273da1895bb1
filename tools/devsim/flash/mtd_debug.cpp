// The device's NOR tool: raw reads, writes and erases of an MTD partition,
// with byte offsets and lengths, as mtd-utils 2.x's mtd_debug behaves: a read
// that runs past the end copies what there is and fails; a write that runs
// past the end writes what fits and succeeds (the kernel cuts the write
// short and the tool does not check); an erase must lie on the block grid
// and inside the partition, or nothing is erased.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_image.h"
#include "tools/devsim/flash/tool_main.h"

namespace {

using qv::devsim::flash::FlashImage;
using qv::devsim::flash::ParseNumber;

constexpr const char* kUsage =
    "usage: mtd_debug info <device>\n"
    "       mtd_debug read <device> <offset> <length> <dest-file>\n"
    "       mtd_debug write <device> <offset> <length> <source-file>\n"
    "       mtd_debug erase <device> <offset> <length>\n";

int Fail(const std::string& reason) {
  std::fprintf(stderr, "mtd_debug: %s\n", reason.c_str());
  return 1;
}

int Run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  const int wanted = command == "info" ? 3 : command == "erase" ? 5 : 6;
  if ((command != "info" && command != "read" && command != "write" && command != "erase") ||
      argc != wanted) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string device = argv[2];
  std::string error;
  FlashImage image;
  if (!image.Open(device, command == "write" || command == "erase", error)) return Fail(error);
  const auto& g = image.geometry();
  if (command == "info") {
    std::printf("mtd.type = %s\nmtd.size = %llu\nmtd.erasesize = %u\nmtd.writesize = %u\n",
                g.type.c_str(), static_cast<unsigned long long>(g.size), g.eraseSize,
                g.writeSize);
    return 0;
  }

  uint64_t offset = 0;
  uint64_t length = 0;
  if (!ParseNumber(argv[3], offset)) return Fail(std::string("bad offset \"") + argv[3] + "\"");
  if (!ParseNumber(argv[4], length)) return Fail(std::string("bad length \"") + argv[4] + "\"");

  if (command == "read") {
    const uint64_t there = offset >= g.size ? 0 : std::min(length, g.size - offset);
    std::vector<unsigned char> data;
    if (!image.Read(std::min(offset, g.size), there, data, error)) return Fail(error);
    if (!qv::devsim::flash::WriteWholeFile(argv[5], data, error)) return Fail(error);
    if (there < length) {
      return Fail("short read, requested " + std::to_string(length) + ", read " +
                  std::to_string(there));
    }
    std::printf("Copied %llu bytes from address 0x%08llx in flash to %s\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                argv[5]);
    return 0;
  }
  if (command == "write") {
    std::vector<unsigned char> data;
    if (!qv::devsim::flash::ReadWholeFile(argv[5], data, error)) return Fail(error);
    if (data.size() < length) {
      return Fail(std::string(argv[5]) + ": holds " + std::to_string(data.size()) +
                  " bytes, fewer than the " + std::to_string(length) + " to write");
    }
    data.resize(static_cast<size_t>(offset >= g.size ? 0 : std::min(length, g.size - offset)));
    if (!image.Program(std::min(offset, g.size), data, error)) return Fail(error);
    std::printf("Copied %llu bytes from %s to address 0x%08llx in flash\n",
                static_cast<unsigned long long>(length), argv[5],
                static_cast<unsigned long long>(offset));
    return 0;
  }
  if (!image.Erase(offset, length, error)) return Fail(error);
  std::printf("Erased %llu bytes from address 0x%08llx in flash\n",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qv::devsim::flash::RunFlashTool("mtd_debug", argc, argv, Run); }
