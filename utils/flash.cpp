#include "utils/flash.h"

#include <syslog.h>
#include <unistd.h>

#include "utils/file_helpers.h"
#include "utils/log_text.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils {

namespace {

constexpr const char* kMtdSysfsRoot = "/sys/class/mtd/";

// Runs a flash tool's command line (its status goes to the system log), puts
// the line into the upgrade log and returns whether the tool succeeded.
bool RunFlashTool(const std::string& command) {
  const int status = RunAndReportShellCommand(command);
  LogToUpgradeLog(command);
  return CommandSucceeded(status);
}

// Puts `length` bytes of `data` into the buffer file at `path` and has
// `writeFile` write that file to the part. Whatever another user put at the
// buffer's name goes and the file is the driver's own (created with mode
// 0700), so the tool writes what was put into it. The buffer is removed
// when it cannot be made or the write fails, and after a success unless
// `keepWritten`.
template <typename WriteFile>
bool WriteThroughBuffer(const char* path, const unsigned char* data, uint32_t length,
                        bool keepWritten, WriteFile writeFile) {
  if (!ClearTmpPath(path, 0700) || !WriteBufferToFile(path, data, length)) {
    ::unlink(path);
    SystemLog(LOG_ERR, "Unable to write temp file : %s", path);
    return false;
  }
  const bool written = writeFile(path);
  if (!written || !keepWritten) ::unlink(path);
  return written;
}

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
  return WriteThroughBuffer(kNorBufferPath, data, length, false, [&](const char* path) {
    return WriteFileToNORPart(device, offset, path, length);
  });
}

bool EraseNORPart(const std::string& device, uint32_t offset, uint32_t length) {
  const std::string command = "mtd_debug erase " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(length);
  return RunFlashTool(command);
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
  return RunFlashTool(command);
}

bool WriteFileToNANDPart(const std::string& device, uint32_t offset, const std::string& filePath,
                         uint32_t /*length: nandwrite always writes the whole file*/) {
  SystemLog(LOG_INFO, "Writing to NAND\n");
  LogToUpgradeLog("Writing to NAND");
  // Two blanks between -m and -s, for the same reason as in the dump line.
  const std::string command = "nandwrite -p -m " + std::string(" -s ") + std::to_string(offset) +
                              " " + ShellArgument(device) + " " + ShellArgument(filePath);
  const bool written = RunFlashTool(command);
  LogToUpgradeLog("Updated filePath");
  SystemLog(LOG_INFO, "Updated filePath\n");
  return written;
}

bool WriteBufferToNANDPart(const std::string& device, uint32_t offset, const unsigned char* data,
                           uint32_t length) {
  // A written NAND buffer stays until the next buffer write replaces it.
  return WriteThroughBuffer(kNandBufferPath, data, length, true, [&](const char* path) {
    return WriteFileToNANDPart(device, offset, path, length);
  });
}

bool EraseNANDPart(const std::string& device, uint32_t offset, uint32_t blockCount) {
  const std::string command = "flash_erase " + ShellArgument(device) + " " +
                              std::to_string(offset) + " " + std::to_string(blockCount);
  return RunFlashTool(command);
}

}  // namespace qv::upgrader::utils
