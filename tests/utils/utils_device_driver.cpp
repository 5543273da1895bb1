// Runs one flash, partition-check or 1.8-removal operation inside the
// simulated device and prints what it did, for the tests outside to check
// (RAM is lost when the device stops, so what lies in /tmp is shown here;
// the script that runs it shows /tmp/upgrade_log after it):
//
//   result: true|false
//   dump: PATH SIZE SHA1       for each --dump PATH ("dump: PATH missing")
//
// System-log messages reach devsim's report. The program refuses to run
// outside the device: the operations it reaches remove system files and run
// flash tools.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/inside_device.h"
#include "utils/flash.h"
#include "utils/legacy_removal.h"
#include "utils/sha1/partition_validation.h"
#include "utils/sha1/sha1.h"

namespace {

namespace u = qv::upgrader::utils;

constexpr const char* kUsage =
    "usage: utils_device_driver [--dump PATH]... OPERATION ARGS...\n"
    "  --dump PATH   show PATH's size and digest afterwards\n"
    "operations:\n"
    "  validate-mtd NAME LABEL SIZE EXACT(0|1) TYPE\n"
    "  read-nor|write-nor|read-nand|write-nand DEVICE OFFSET PATH LENGTH\n"
    "  write-buffer-nor|write-buffer-nand DEVICE OFFSET SOURCE-FILE\n"
    "  erase-nor|erase-nand DEVICE OFFSET COUNT\n"
    "  validate-nor|validate-nand DEVICE OFFSET LENGTH HEX\n"
    "  remove-1.8\n";

void PrintDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in) {
    std::printf("dump: %s missing\n", path.c_str());
    return;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::string hex;
  u::sha1::GenerateSHA1HashFromBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), hex);
  std::printf("dump: %s %zu %s\n", path.c_str(), bytes.size(), hex.c_str());
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

bool Run(const std::vector<std::string>& a, bool& result) {
  const std::string& op = a[0];
  const size_t n = a.size();
  if (op == "validate-mtd" && n == 6) {
    result = u::ValidateMTD(a[1], a[2], Number(a[3].c_str()), a[4] == "1", a[5]);
  } else if (op == "read-nor" && n == 5) {
    result = u::ReadFromNORPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "write-nor" && n == 5) {
    result = u::WriteFileToNORPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "read-nand" && n == 5) {
    result = u::ReadFromNANDPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "write-nand" && n == 5) {
    result = u::WriteFileToNANDPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if ((op == "write-buffer-nor" || op == "write-buffer-nand") && n == 4) {
    std::ifstream in(a[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "utils_device_driver: cannot read %s\n", a[3].c_str());
      return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    const auto write =
        op == "write-buffer-nor" ? u::WriteBufferToNORPart : u::WriteBufferToNANDPart;
    result = write(a[1], Number(a[2].c_str()), bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else if (op == "erase-nor" && n == 4) {
    result = u::EraseNORPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()));
  } else if (op == "erase-nand" && n == 4) {
    result = u::EraseNANDPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()));
  } else if (op == "validate-nor" && n == 5) {
    result = u::sha1::ValidateNORPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()), a[4]);
  } else if (op == "validate-nand" && n == 5) {
    result = u::sha1::ValidateNANDPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()), a[4]);
  } else if (op == "remove-1.8" && n == 1) {
    result = u::Post1_9UpgradeCleanup();
  } else {
    std::fputs(kUsage, stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!qv::testing::RunningInsideDevice("utils_device_driver",
                                        "it runs flash tools and removes system files")) {
    return 2;
  }
  std::vector<std::string> dumps;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    const std::string option = argv[first];
    if (option == "--dump") {
      dumps.emplace_back(argv[first + 1]);
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Tool output must not mix into our lines: flush before each shell runs.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool result = false;
  if (!Run(std::vector<std::string>(argv + first, argv + argc), result)) return 2;
  // A tool may leave its last line open (flash_erase's progress when it is
  // killed): ours start on a line of their own.
  std::printf("\nresult: %s\n", result ? "true" : "false");
  for (const std::string& path : dumps) PrintDump(path);
  return 0;
}
