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

bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                     const std::string& expectedHex) {
  if (!ClearTmpPath(kNorValidationPath, kCopyMode) ||
      !ReadFromNORPart(device, offset, kNorValidationPath, length)) {
    LogToUpgradeLog("Failed reading from NOR partition");
    ::unlink(kNorValidationPath);
    return false;
  }
  if (!VerifyFileHash(kNorValidationPath, expectedHex, true)) {
    LogToUpgradeLog("Failed verifying hash of NOR partition");
    ::unlink(kNorValidationPath);
    return false;
  }
  ::unlink(kNorValidationPath);
  return true;
}

bool ValidateNANDPart(const std::string& device, uint32_t offset, uint32_t length,
                      const std::string& expectedHex) {
  if (!ClearTmpPath(kNandValidationPath, kCopyMode) ||
      !ReadFromNANDPart(device, offset, kNandValidationPath, length)) {
    LogToUpgradeLog("Failed reading from NAND partition");
    ::unlink(kNandValidationPath);
    return false;
  }

  // nanddump writes whole pages; only the requested bytes are hashed.
  if (!ClearTmpPath(kNandValidationCutPath, kCopyMode)) {
    LogToUpgradeLog("Failed verifying hash of NAND partition");
    ::unlink(kNandValidationPath);
    return false;
  }
  const std::string command = "head -c " + std::to_string(length) + " " +
                              kNandValidationPath + " > " + kNandValidationCutPath;
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  if (!CommandSucceeded(status)) {
    SystemLog(LOG_DEBUG, "Unable to truncate the temp file\n");
  }
  ::unlink(kNandValidationPath);

  if (!VerifyFileHash(kNandValidationCutPath, expectedHex, true)) {
    LogToUpgradeLog("Failed verifying hash of NAND partition");
    ::unlink(kNandValidationCutPath);
    return false;
  }
  ::unlink(kNandValidationCutPath);
  return true;
}

}  // namespace qv::upgrader::utils::sha1
