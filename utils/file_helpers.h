#pragma once
// Small stateless helpers over files, sysfs attributes and mounted file
// systems. Each reports success as a bool; out-parameters are written only on
// success (read_line empties its string on failure). Failures of
// WriteBufferToFile, CheckForCompressionFlag and ReadStringFromSysFSHandle go
// to the system log (LOG_ERR, default facility); none writes the upgrade log.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <istream>
#include <string>

namespace qv::upgrader::utils {

// Reads one line ending in LF, CR, CR LF or LF CR (the end is not part of
// `line`); NUL bytes in front of a line are skipped. Returns false, with
// `line` empty, when the input ends before a line end; on a stream that can
// seek, the unterminated text is left in it (a pipe cannot give it back).
[[nodiscard]] bool read_line(std::istream& in, std::string& line);

// As read_line, but also delivers the final unterminated text as a last line,
// on any stream (a pipe too). Returns false once nothing is left.
[[nodiscard]] bool read_line_until_eof(std::istream& in, std::string& line);

// Creates or truncates `path` (mode 0700 before the umask, never through a
// symbolic link) and writes `length` bytes in pieces of at most 1024 bytes.
// Returns true when every byte was written; a short write gives false.
[[nodiscard]] bool WriteBufferToFile(const std::string& path, const unsigned char* data,
                                     uint32_t length);

// sync(), then statvfs(path): on success `freeBytes` holds f_bavail * f_bsize,
// saturated at 0xFFFFFFFF when the figure does not fit 32 bits. On failure
// `freeBytes` is untouched.
[[nodiscard]] bool MountFreeSpace(std::string path, uint32_t& freeBytes);

// chmod(path, mode). True when the mode was changed.
[[nodiscard]] bool SetPermissions(const std::string& path, unsigned int mode);

// st_mtime of `path` (links followed), or 0 when it cannot be examined.
std::time_t FileModificationTime(const std::string& path);

// True when `path` is a regular file (links followed); `size` then holds its
// size. Otherwise `size` is untouched.
[[nodiscard]] bool FileSize(const std::string& path, uint32_t& size);

// True when `path` names a regular file (links followed).
[[nodiscard]] bool FileExists(const std::string& path);

// True when `path` names a directory (links followed).
[[nodiscard]] bool DirectoryExists(const std::string& path);

// True when the file could be opened and its inode flags read; `compressed`
// then tells whether the compression attribute (FS_COMPR_FL) is set. When the
// flags cannot be read the result is false and `compressed` is untouched.
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// What one read(2) of at most `limit` bytes from the start of `path` gave.
// Files of procfs and sysfs hand their whole text to the first read.
enum class OneRead { kRead, kCannotOpen, kNothingRead };

// Opens `path` and reads once; on kRead `bytes` holds the one to `limit`
// bytes that came, otherwise it is untouched. Logs nothing.
[[nodiscard]] OneRead ReadOnce(const std::string& path, size_t limit, std::string& bytes);

// Reads at most 128 bytes once from a sysfs attribute. True when at least one
// byte was read; `value` then holds the bytes up to the first NUL, cut at the
// first line feed. On failure `value` is untouched.
[[nodiscard]] bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);

// The value ReadStringFromSysFSHandle gives for the `count` bytes one read
// returned: the bytes up to the first NUL, cut at the first line feed.
std::string SysfsValueFromBytes(const char* bytes, size_t count);

}  // namespace qv::upgrader::utils
