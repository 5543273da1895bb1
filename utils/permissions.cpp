/*
 * Compares the mode or link state of a path with what the caller expects. The checks share no
 * state and need no order. The two mode checks make one stat or lstat call for the log record and
 * another for the verdict; the link target is read once for both.
 */
#include "utils/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include "utils/upgrade_log.h"

namespace qv::upgrader::utils {

namespace {

// Strips the file type and special bits from st_mode: 0100644, a regular file, leaves 0644, which
// the log shows as 420.
constexpr mode_t kPermissionBits = 0777;
// Longest link target that is read; a longer one is compared by this prefix.
constexpr size_t kLinkTargetLimit = 128;

}  // namespace

bool VerifyPermissions(const std::string& path, uint32_t expectedPermissions, bool logFailures) {
  struct stat st {};
  if (logFailures) {
    if (::stat(path.c_str(), &st) != 0) {
      LogToUpgradeLog("Unable to stat " + path);
    } else if ((st.st_mode & kPermissionBits) != expectedPermissions) {
      LogLinesToUpgradeLog({"Expected permissions " + std::to_string(expectedPermissions),
                            "Actual permissions " + std::to_string(st.st_mode & kPermissionBits)});
    }
  }
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & kPermissionBits) == expectedPermissions;
}

bool LinkExists(const std::string& path, bool logFailures) {
  struct stat st {};
  if (logFailures) {
    if (::lstat(path.c_str(), &st) != 0) {
      LogToUpgradeLog("Unable to lstat " + path);
    } else if (!S_ISLNK(st.st_mode)) {
      LogToUpgradeLog("Link " + path + " has mode " + std::to_string(st.st_mode));
    }
  }
  // stat would follow the link and report its target, so S_ISLNK could never hold.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool logFailures) {
  char buffer[kLinkTargetLimit];
  // readlink adds no terminating null, so only the returned length marks the target's end.
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (length < 0) {
    if (logFailures) LogToUpgradeLog("Unable to read link from " + path);
    return false;
  }
  const std::string target(buffer, static_cast<size_t>(length));
  if (target == expectedTarget) return true;
  if (logFailures) {
    LogLinesToUpgradeLog({"Current Target is " + target, "Expected Target is " + expectedTarget});
  }
  return false;
}

}  // namespace qv::upgrader::utils
