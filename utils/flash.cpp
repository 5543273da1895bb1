#include "utils/flash.h"

#include <syslog.h>
#include <unistd.h>

#include "utils/file_helpers.h"
#include "utils/log_text.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils {

namespace {

constexpr const char* kMtdSysfsRoot = "/sys/class/mtd/";

}  // namespace

uint32_t ParseSysfsSize(const std::string& text) {
  std::string::size_type i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

bool ValidateMTD(const std::string& mtdName, const std::string& expectedLabel,
                 uint32_t expectedSize, bool exactSize, const std::string& expectedType) {
  const std::string dir = kMtdSysfsRoot + mtdName;

  std::string label;
  if (!ReadStringFromSysFSHandle(dir + "/name", label) || label != expectedLabel) {
    SystemLog(LOG_ERR, "failed to validate mtd %s name\n", mtdName.c_str());
    return false;
  }

  std::string sizeText;
  if (!ReadStringFromSysFSHandle(dir + "/size", sizeText)) {
    SystemLog(LOG_ERR, "failed to validate mtd %s size\n", mtdName.c_str());
    return false;
  }
  const uint32_t size = ParseSysfsSize(sizeText);
  if (exactSize ? size != expectedSize : size < expectedSize) {
    SystemLog(LOG_ERR, "failed to validate mtd %s size\n", mtdName.c_str());
    return false;
  }

  std::string type;
  if (!ReadStringFromSysFSHandle(dir + "/type", type) || type != expectedType) {
    SystemLog(LOG_ERR, "failed to validate mtd %s type\n", mtdName.c_str());
    return false;
  }
  return true;
}

bool ReadFromNORPart(const std::string& device, uint32_t offset, const std::string& filePath,
                     uint32_t length) {
  SystemLog(LOG_INFO, "Reading from NOR\n");
  const std::string command = "mtd_debug read " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(length) + " " +
                              ShellArgument(filePath);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command + ", retval: " + std::to_string(status));
  return CommandSucceeded(status);
}

bool WriteFileToNORPart(const std::string& device, uint32_t offset, const std::string& filePath,
                        uint32_t length) {
  SystemLog(LOG_INFO, "Writing to NOR\n");
  LogToUpgradeLog("Writing to NOR");
  const std::string command = "mtd_debug write " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(length) + " " +
                              ShellArgument(filePath);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command + ": retval: " + std::to_string(status));
  return CommandSucceeded(status);
}

bool WriteBufferToNORPart(const std::string& device, uint32_t offset, const unsigned char* data,
                          uint32_t length) {
  // Whatever another user put at the buffer's name goes and the file is the
  // driver's own (created with mode 0700), so the tool writes what was put
  // into it.
  if (!ClearTmpPath(kNorBufferPath, 0700) || !WriteBufferToFile(kNorBufferPath, data, length)) {
    ::unlink(kNorBufferPath);
    SystemLog(LOG_ERR, "Unable to write temp file : %s", kNorBufferPath);
    return false;
  }
  const bool written = WriteFileToNORPart(device, offset, kNorBufferPath, length);
  ::unlink(kNorBufferPath);
  return written;
}

bool EraseNORPart(const std::string& device, uint32_t offset, uint32_t length) {
  const std::string command = "mtd_debug erase " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(length);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  return CommandSucceeded(status);
}

bool ReadFromNANDPart(const std::string& device, uint32_t offset, const std::string& filePath,
                      uint32_t length) {
  SystemLog(LOG_INFO, "Reading from NAND\n");
  // The spare bytes are left out with --omitoob: every mtd-utils release
  // knows it, while -o meant "omit" only before 1.5 and means "include the
  // spare bytes" since then (and in BusyBox), which interleaves 64 bytes
  // after every page of the dump. Joined piece by piece, which leaves two
  // blanks between --omitoob and -l. Keep it so: the logged command lines
  // are compared byte for byte.
  const std::string command = "nanddump -f " + ShellArgument(filePath) + " --omitoob " + " -l " +
                              std::to_string(length) + " -s " + std::to_string(offset) + " " +
                              ShellArgument(device);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  return CommandSucceeded(status);
}

bool WriteFileToNANDPart(const std::string& device, uint32_t offset, const std::string& filePath,
                         uint32_t /*length: nandwrite always writes the whole file*/) {
  SystemLog(LOG_INFO, "Writing to NAND\n");
  LogToUpgradeLog("Writing to NAND");
  // Two blanks between -m and -s, for the same reason as in the dump line.
  const std::string command = "nandwrite -p -m " + std::string(" -s ") + std::to_string(offset) +
                              " " + ShellArgument(device) + " " + ShellArgument(filePath);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  LogToUpgradeLog("Updated filePath");
  SystemLog(LOG_INFO, "Updated filePath\n");
  return CommandSucceeded(status);
}

bool WriteBufferToNANDPart(const std::string& device, uint32_t offset, const unsigned char* data,
                           uint32_t length) {
  if (!ClearTmpPath(kNandBufferPath, 0700) || !WriteBufferToFile(kNandBufferPath, data, length)) {
    ::unlink(kNandBufferPath);
    SystemLog(LOG_ERR, "Unable to write temp file : %s", kNandBufferPath);
    return false;
  }
  const bool written = WriteFileToNANDPart(device, offset, kNandBufferPath, length);
  // A written NAND buffer stays until the next buffer write replaces it.
  if (!written) ::unlink(kNandBufferPath);
  return written;
}

bool EraseNANDPart(const std::string& device, uint32_t offset, uint32_t blockCount) {
  const std::string command = "flash_erase " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(blockCount);
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  return CommandSucceeded(status);
}

}  // namespace qv::upgrader::utils
