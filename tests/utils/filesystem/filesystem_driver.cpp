// Runs one compression-attribute or copy operation per invocation and prints
// its outcome as one line of "key=value" words on standard output, so a test
// can drive it inside the simulated device (on its flash file system, which
// keeps the attribute; tmpfs refuses it).
//
//   filesystem_driver check PATH          CheckForCompressionFlag (compressed starts 0)
//   filesystem_driver modify PATH 0|1     ModifyCompressionFlag
//   filesystem_driver enable PATH         EnableCompressionFlag
//   filesystem_driver file PATH           CompressFile
//   filesystem_driver walk PATH           CompressDirectory
//   filesystem_driver duplicate SRC DST   DuplicateFile
//   filesystem_driver flags PATH          the raw inode flags word, in hex
//   filesystem_driver setflags PATH HEX   write a raw inode flags word
// Runs only inside devsim ($DEVSIM=1). Exit status 0, 1 when flags/setflags
// fail, 2 for a wrong command line or outside the device.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/inside_device.h"
#include "utils/filesystem/compression.h"
#include "utils/filesystem/file_copy.h"
#include "utils/unique_fd.h"

namespace {

namespace fs = qv::upgrader::utils::filesystem;
using qv::upgrader::utils::UniqueFd;

int Usage() {
  std::fprintf(stderr,
               "usage: filesystem_driver check|enable|file|walk|flags PATH\n"
               "       filesystem_driver modify PATH 0|1\n"
               "       filesystem_driver setflags PATH HEX\n"
               "       filesystem_driver duplicate SOURCE DESTINATION\n");
  return 2;
}

int PrintResult(bool result) {
  std::printf("result=%d\n", result ? 1 : 0);
  return 0;
}

int RawFlags(const std::string& path, const char* hex) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "filesystem_driver: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  int32_t flags = 0;
  if (hex != nullptr) {
    flags = static_cast<int32_t>(std::strtoul(hex, nullptr, 16));
    if (::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) != 0) {
      std::fprintf(stderr, "filesystem_driver: %s: set flags: %s\n", path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
    std::fprintf(stderr, "filesystem_driver: %s: get flags: %s\n", path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("flags=%x\n", static_cast<unsigned>(flags));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qv::testing::RunningInsideDevice("filesystem_driver",
                                        "it writes the upgrade log at its fixed path")) {
    return 2;
  }
  if (argc < 3) return Usage();
  const std::string op = argv[1];
  const std::string path = argv[2];

  if (argc == 3) {
    if (op == "check") {
      bool compressed = false;
      const bool result = fs::CheckForCompressionFlag(path, compressed);
      std::printf("result=%d compressed=%d\n", result ? 1 : 0, compressed ? 1 : 0);
      return 0;
    }
    if (op == "enable") return PrintResult(fs::EnableCompressionFlag(path));
    if (op == "file") return PrintResult(fs::CompressFile(path));
    if (op == "walk") return PrintResult(fs::CompressDirectory(path));
    if (op == "flags") return RawFlags(path, nullptr);
  } else if (argc == 4) {
    const std::string second = argv[3];
    if (op == "modify" && (second == "0" || second == "1")) {
      return PrintResult(fs::ModifyCompressionFlag(path, second == "1"));
    }
    if (op == "setflags") return RawFlags(path, argv[3]);
    if (op == "duplicate") return PrintResult(fs::DuplicateFile(path, second));
  }
  return Usage();
}
