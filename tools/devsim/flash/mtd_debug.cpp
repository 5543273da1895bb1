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

#include "tools/devsim/flash/flash_tool.h"

namespace qv::devsim::flash {

const ToolId kThisTool = ToolId::kMtdDebug;

// mtd_debug takes no options: its first argument is the command.
int RunTool(FlashTool& tool, int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") return tool.Help();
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
                g.type.c_str(), static_cast<unsigned long long>(g.size), g.eraseSize,
                g.writeSize);
    return 0;
  }

  uint64_t offset = 0;
  uint64_t length = 0;
  if (!tool.ParseOperand(argv[3], "offset", offset) ||
      !tool.ParseOperand(argv[4], "length", length)) {
    return tool.status();
  }
  std::string error;

  if (command == "read") {
    const uint64_t there = offset >= g.size ? 0 : std::min(length, g.size - offset);
    std::vector<unsigned char> data;
    if (!image.Read(std::min(offset, g.size), there, data, error)) return tool.Fail(error);
    if (!WriteWholeFile(argv[5], data, error)) return tool.Fail(error);
    if (there < length) {
      return tool.Fail("short read, requested " + std::to_string(length) + ", read " +
                       std::to_string(there));
    }
    std::printf("Copied %llu bytes from address 0x%08llx in flash to %s\n",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                argv[5]);
    return 0;
  }
  if (command == "write") {
    std::vector<unsigned char> data;
    if (!ReadWholeFile(argv[5], data, error)) return tool.Fail(error);
    if (data.size() < length) {
      return tool.Fail(std::string(argv[5]) + ": holds " + std::to_string(data.size()) +
                       " bytes, fewer than the " + std::to_string(length) + " to write");
    }
    data.resize(static_cast<size_t>(offset >= g.size ? 0 : std::min(length, g.size - offset)));
    if (!image.Program(std::min(offset, g.size), data, error)) return tool.Fail(error);
    std::printf("Copied %llu bytes from %s to address 0x%08llx in flash\n",
                static_cast<unsigned long long>(length), argv[5],
                static_cast<unsigned long long>(offset));
    return 0;
  }
  if (!image.Erase(offset, length, error)) return tool.Fail(error);
  std::printf("Erased %llu bytes from address 0x%08llx in flash\n",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
  return 0;
}

}  // namespace qv::devsim::flash
