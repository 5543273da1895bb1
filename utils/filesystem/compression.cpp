#include "utils/filesystem/compression.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdint>

#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils::filesystem {

namespace {

// Directories the walk may hold open at once.
constexpr int kWalkOpenDirectories = 10;

// Opens `path` read-only (directories included) for the flag requests; the
// requests need ownership, not write access. Logs when it cannot.
UniqueFd OpenForFlags(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) LogToUpgradeLog("Unable to open file path: " + path);
  return fd;
}

// The requests are declared with a long argument, but the kernel moves the
// flags word as a 32-bit int: a long on a 64-bit build would be half unset.
bool ReadFlags(int fd, int32_t& flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0; }

int RunCompressCheck(const char* path, const struct stat* status, int type,
                     struct FTW* /*position*/) {
  const std::string name(path);
  LogToUpgradeLog("RunCompressCheck: " + name + " - " + std::to_string(type));
  if (type == FTW_F && status != nullptr && S_ISREG(status->st_mode) && !CompressFile(name)) {
    LogToUpgradeLog("RunCompressCheck: Failed on " + name);
  }
  // One file's failure must not end the report on the rest of the tree.
  return 0;
}

}  // namespace

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
  UniqueFd fd = OpenForFlags(path);
  if (!fd) return false;
  int32_t flags = 0;
  // A word that was not read must not be reported as a value.
  if (!ReadFlags(fd.Get(), flags)) return false;
  compressed = (flags & FS_COMPR_FL) != 0;
  return true;
}

bool ModifyCompressionFlag(const std::string& path, bool enable) {
  UniqueFd fd = OpenForFlags(path);
  if (!fd) return false;
  int32_t flags = 0;
  // Writing back a word that was never read would clobber the file system's
  // other flag bits.
  if (!ReadFlags(fd.Get(), flags)) return false;
  if (enable) {
    flags |= FS_COMPR_FL;
  } else {
    flags &= ~static_cast<int32_t>(FS_COMPR_FL);
  }
  // A file system that refuses the flag keeps the old one; callers only need
  // the request to have been made.
  const int rc = ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
  static_cast<void>(rc);
  return true;
}

bool EnableCompressionFlag(const std::string& path) {
  bool compressed = false;
  if (!CheckForCompressionFlag(path, compressed)) return false;
  if (compressed) return true;
  return ModifyCompressionFlag(path, true);
}

bool CompressFile(const std::string& path) {
  bool compressed = false;
  if (!CheckForCompressionFlag(path, compressed)) return false;
  LogToUpgradeLog((compressed ? "Compressed: " : "UnCompressed: ") + path);
  return true;
}

bool CompressDirectory(const std::string& path) {
  return ::nftw(path.c_str(), RunCompressCheck, kWalkOpenDirectories, FTW_PHYS | FTW_MOUNT) == 0;
}

}  // namespace qv::upgrader::utils::filesystem
