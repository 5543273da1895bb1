#pragma once
// Raw access to the NOR and NAND flash partitions through the device's MTD
// tools (mtd_debug for NOR; nanddump, nandwrite and flash_erase for NAND),
// and the identity check of an MTD device against what the kernel publishes
// under /sys/class/mtd/.
//
// Every tool runs through the shell and is waited for. A tool counts as
// successful only when it ran and exited with status 0 (CommandSucceeded,
// utils/shell.h). The raw wait status is what the upgrade-log records and the
// "Ran %s retval %d" debug message show, so an exit status of 1 appears as
// 256. Nothing is retried and nothing is undone.
//
// Device nodes and file paths are put into the command line through
// ShellArgument: ordinary paths appear exactly as given, and a path holding
// blanks or shell special characters still reaches the tool as one argument.
#include <cstdint>
#include <string>

#include "utils/shell.h"
#include "utils/tmp_paths.h"

namespace qv::upgrader::utils {

// The buffer writes hand kNorBufferPath and kNandBufferPath to the tools.

// Decimal value of an MTD size attribute as ValidateMTD reads it: leading
// blanks skipped, digits up to the first other character, no digits giving
// 0. A value beyond 32 bits saturates at 0xFFFFFFFF, as the C library's
// unsigned conversion does on the 32-bit device, so an oversized partition is
// never mistaken for a small one and host and device builds agree.
uint32_t ParseSysfsSize(const std::string& text);

// True when /sys/class/mtd/<mtdName>/name equals `expectedLabel`, its size
// (decimal) equals `expectedSize` (or, with `exactSize` clear, is at least
// it) and its type equals `expectedType`. Each value is the first line of its
// attribute. Stops at the first mismatch or unreadable attribute, reporting
// "failed to validate mtd <mtdName> name|size|type" to the system log (error).
// A size beyond 32 bits counts as 0xFFFFFFFF.
[[nodiscard]] bool ValidateMTD(const std::string& mtdName, const std::string& expectedLabel,
                               uint32_t expectedSize, bool exactSize,
                               const std::string& expectedType);

// "mtd_debug read DEVICE OFFSET LENGTH PATH": copies `length` bytes from
// `offset` into the file at `filePath`. True when the tool succeeded.
[[nodiscard]] bool ReadFromNORPart(const std::string& device, uint32_t offset,
                                   const std::string& filePath, uint32_t length);

// "mtd_debug write DEVICE OFFSET LENGTH PATH". True when the tool succeeded.
[[nodiscard]] bool WriteFileToNORPart(const std::string& device, uint32_t offset,
                                      const std::string& filePath, uint32_t length);

// Clears /tmp/norBuffer (ClearTmpPath), puts the bytes into it and writes that file with
// WriteFileToNORPart. The buffer file is removed on every path. True when the
// buffer file was written and the tool succeeded.
[[nodiscard]] bool WriteBufferToNORPart(const std::string& device, uint32_t offset,
                                        const unsigned char* data, uint32_t length);

// "mtd_debug erase DEVICE OFFSET LENGTH" (length in bytes). True when the
// tool succeeded.
[[nodiscard]] bool EraseNORPart(const std::string& device, uint32_t offset, uint32_t length);

// "nanddump -f PATH --omitoob  -l LENGTH -s OFFSET DEVICE": the data alone,
// `length` bytes with mtd-utils 2.x, whole pages (so possibly more) with
// older releases. True when the tool succeeded.
[[nodiscard]] bool ReadFromNANDPart(const std::string& device, uint32_t offset,
                                    const std::string& filePath, uint32_t length);

// "nandwrite -p -m  -s OFFSET DEVICE PATH": the tool writes the whole file,
// padded to whole pages, so `length` has no effect. Logs "Updated filePath"
// whatever the outcome. True when the tool succeeded.
[[nodiscard]] bool WriteFileToNANDPart(const std::string& device, uint32_t offset,
                                       const std::string& filePath, uint32_t length);

// Clears /tmp/nandBuffer (ClearTmpPath), puts the bytes into it and writes that file with
// WriteFileToNANDPart. The buffer file is removed when anything failed and
// kept after a successful write (the next buffer write replaces it).
[[nodiscard]] bool WriteBufferToNANDPart(const std::string& device, uint32_t offset,
                                         const unsigned char* data, uint32_t length);

// "flash_erase DEVICE OFFSET BLOCKCOUNT" (a count of erase blocks). True when
// the tool succeeded.
[[nodiscard]] bool EraseNANDPart(const std::string& device, uint32_t offset, uint32_t blockCount);

}  // namespace qv::upgrader::utils
