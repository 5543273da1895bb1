#include "utils/sha1/partition_validation.h"

#include <syslog.h>
#include <unistd.h>

#include "utils/flash.h"
#include "utils/log_text.h"
#include "utils/sha1/sha1.h"
#include "utils/shell.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils::sha1 {

// The copies are made in files of the driver's own, created before the tools
// run, so that a tool never writes through a link or into another user's
// file. A name that cannot be cleared counts as a failed read.
constexpr mode_t kCopyMode = 0666;

namespace {

// Clears `path` and has `read` copy the part into it; on failure logs
// `failure` and removes the copy.
template <typename Read>
bool CopyPart(const char* path, const char* failure, Read read) {
  if (ClearTmpPath(path, kCopyMode) && read(path)) return true;
  LogToUpgradeLog(failure);
  ::unlink(path);
  return false;
}

// Whether the copy at `path` has the digest `expectedHex` (`failure` is
// logged when not); the copy is removed either way.
bool VerifyCopy(const char* path, const std::string& expectedHex, const char* failure) {
  const bool verified = VerifyFileHash(path, expectedHex, true);
  if (!verified) LogToUpgradeLog(failure);
  ::unlink(path);
  return verified;
}

}  // namespace

bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                     const std::string& expectedHex) {
  const auto read = [&](const char* path) { return ReadFromNORPart(device, offset, path, length); };
  return CopyPart(kNorValidationPath, "Failed reading from NOR partition", read) &&
         VerifyCopy(kNorValidationPath, expectedHex, "Failed verifying hash of NOR partition");
}

bool ValidateNANDPart(const std::string& device, uint32_t offset, uint32_t length,
                      const std::string& expectedHex) {
  const auto read = [&](const char* path) {
    return ReadFromNANDPart(device, offset, path, length);
  };
  if (!CopyPart(kNandValidationPath, "Failed reading from NAND partition", read)) return false;

  // nanddump writes whole pages; only the requested bytes are hashed.
  if (!ClearTmpPath(kNandValidationCutPath, kCopyMode)) {
    LogToUpgradeLog("Failed verifying hash of NAND partition");
    ::unlink(kNandValidationPath);
    return false;
  }
  const std::string command = "head -c " + std::to_string(length) + " " + kNandValidationPath +
                              " > " + kNandValidationCutPath;
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  if (!CommandSucceeded(status)) {
    SystemLog(LOG_DEBUG, "Unable to truncate the temp file\n");
  }
  ::unlink(kNandValidationPath);
  return VerifyCopy(kNandValidationCutPath, expectedHex, "Failed verifying hash of NAND partition");
}

}  // namespace qv::upgrader::utils::sha1
