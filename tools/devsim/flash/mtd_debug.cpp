// The device's NOR tool: raw reads, writes and erases of an MTD partition,
// with byte offsets and lengths, as mtd-utils 2.x's mtd_debug behaves: a read
// that runs past the end copies what there is and fails; a write that runs
// past the end writes what fits and succeeds (the kernel cuts the write
// short and the tool does not check); an erase must lie on the block grid
// and inside the partition, or nothing is erased. It takes no options (even
// --help is a usage error) and reads its numbers as strtoul does, as far as
// they go ("1k" is 1, "x" is 0). Its failures name the call that failed, as
// perror does, and exit with 1; a device it cannot open exits with 255.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kMtdDebug;

namespace {

uint64_t LooseNumber(const char* text) { return std::strtoull(text, nullptr, 0); }

std::string Called(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

}  // namespace

int RunTool(FlashTool& tool, int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const int wanted = command == "info" ? 3 : command == "erase" ? 5 : 6;
  if ((command != "info" && command != "read" && command != "write" && command != "erase") ||
      argc != wanted) {
    return tool.UsageError();
  }
  const std::string device = argv[2];
  FlashImage image;
  if (!tool.Open(device, command == "write" || command == "erase", image)) return tool.status();
  const auto& g = image.geometry();
  if (command == "info") {
    std::printf("mtd.type = %s\nmtd.size = %llu\nmtd.erasesize = %u\nmtd.writesize = %u\n",
                g.type.c_str(), static_cast<unsigned long long>(g.size), g.eraseSize, g.writeSize);
    return 0;
  }

  const uint64_t offset = LooseNumber(argv[3]);
  const uint64_t length = LooseNumber(argv[4]);
  std::string error;
  int err = 0;

  if (command == "read") {
    const uint64_t there = offset >= g.size ? 0 : std::min(length, g.size - offset);
    std::vector<unsigned char> data;
    if (!image.Read(std::min(offset, g.size), there, data, error)) return tool.Fail(error);
    if (!WriteWholeFile(argv[5], data, error, &err)) {
      return tool.Fail(err != 0 ? Called("creat()", err) : error);
    }
    if (there < length) {
      std::fprintf(stderr,
                   "flash_to_file: short read, requested 0x%llx, read 0x%llx\n"
                   "Couldn't copy entire buffer to %s. (%llu/%llu bytes copied)\n",
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(there),
                   argv[5], static_cast<unsigned long long>(there),
                   static_cast<unsigned long long>(length));
      return 1;
    }
    std::printf("Copied %llu bytes from address 0x%08llx in flash to %s\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                argv[5]);
    return 0;
  }
  if (command == "write") {
    std::vector<unsigned char> data;
    if (!ReadWholeFile(argv[5], data, error, &err)) {
      return tool.Fail(err != 0 ? Called("fopen()", err) : error);
    }
    if (data.size() < length) {
      std::fprintf(stderr, "file_to_flash: fread, size 0x%llx, n 0x%llx\nfread(): Success\n",
                   static_cast<unsigned long long>(length),
                   static_cast<unsigned long long>(length));
      return 1;
    }
    data.resize(static_cast<size_t>(offset >= g.size ? 0 : std::min(length, g.size - offset)));
    if (!image.Program(std::min(offset, g.size), data, error)) return tool.Fail(error);
    std::printf("Copied %llu bytes from %s to address 0x%08llx in flash\n",
                static_cast<unsigned long long>(length), argv[5],
                static_cast<unsigned long long>(offset));
    return 0;
  }
  // The kernel refuses an erase off the grid or past the end as a whole.
  if (offset % g.eraseSize != 0 || length % g.eraseSize != 0 || offset > g.size ||
      length > g.size - offset) {
    return tool.Fail(Called("MEMERASE", EINVAL));
  }
  if (!image.Erase(offset, length, error)) return tool.Fail(error);
  std::fprintf(stderr, "Erased %llu bytes from address 0x%08llx in flash\n",
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
  return 0;
}

}  // namespace qv::devsim::flash
