#include "utils/sha1/partition_validation.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/flash.h"
#include "utils/sha1/sha1.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils::sha1 {

bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                     const std::string& expectedHex) {
  if (!ReadFromNORPart(device, offset, kNorValidationPath, length)) {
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
  if (!ReadFromNANDPart(device, offset, kNandValidationPath, length)) {
    LogToUpgradeLog("Failed reading from NAND partition");
    ::unlink(kNandValidationPath);
    return false;
  }

  // nanddump writes whole pages; only the requested bytes are hashed.
  const std::string command = "head -c " + std::to_string(length) + " " +
                              kNandValidationPath + " > " + kNandValidationCutPath;
  const int status = std::system(command.c_str());
  syslog(LOG_DEBUG, "Ran %s retval %d\n", command.c_str(), status);
  LogToUpgradeLog(command);
  if (!CommandSucceeded(status)) {
    syslog(LOG_DEBUG, "Unable to truncate the temp file\n");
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
