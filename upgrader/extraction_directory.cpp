#include "upgrader/extraction_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/run_paths.h"
#include "utils/tmp_paths.h"
#include "utils/tree_removal.h"
#include "utils/trusted_dirs.h"

namespace qv::upgrader::utils {

void RemoveExtractionLeftovers() {
  for (const char* place : {kTmpPath, kHomeTmpPath}) {
    UniqueFd directory;
    struct stat status {};
    std::string reason;
    if (!OpenDirectory(place, /*trusted=*/false, directory, status, reason)) continue;
    static_cast<void>(RemoveTreeAt(directory.Get(), kValidatorName));
    static_cast<void>(RemoveTreeAt(directory.Get(), kDatabaseName));
  }
}

bool TakeOverHomeTmp(UniqueFd& directory, std::string& reason) {
  UniqueFd home;
  struct stat status {};
  if (!OpenDirectory(kHomePath, /*trusted=*/true, home, status, reason)) return false;
  static_cast<void>(::mkdirat(home.Get(), kHomeTmpName, 0777));
  if (::fstatat(home.Get(), kHomeTmpName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(status.st_mode)) {
    static_cast<void>(::unlinkat(home.Get(), kHomeTmpName, 0));
    static_cast<void>(::mkdirat(home.Get(), kHomeTmpName, 0777));
  }
  UniqueFd made(
      ::openat(home.Get(), kHomeTmpName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made && ::fstat(made.Get(), &status) == 0) {
    if (status.st_uid != ::geteuid()) {
      static_cast<void>(::fchown(made.Get(), ::geteuid(), static_cast<gid_t>(-1)));
      // The mode is read again once the directory is the run's own: until
      // then its owner could still change it.
      static_cast<void>(::fstat(made.Get(), &status));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      static_cast<void>(::fchmod(made.Get(), (status.st_mode & 07777) | S_ISVTX));
    }
  }
  // The check itself, on the path as a whole: with "/home" trusted, the
  // name can no longer be swapped by anyone but root.
  return OpenDirectory(kHomeTmpPath, /*trusted=*/true, directory, status, reason);
}

}  // namespace qv::upgrader::utils
