#include "utils/file_helpers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "utils/log_text.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

constexpr unsigned kWriteChunk = 1024;
constexpr size_t kSysfsBufferSize = 128;

// Reads one line into `line`, consuming its end. At the end of input (or a
// failed stream) before any line end: with `takeRest`, the text read since
// the last line end becomes the line (true when there is any); without it the
// result is false with the stream positioned where the line started, so the
// caller can still take the text. A stream that cannot seek (a pipe) cannot
// be put back: its text is kept here, while it is in hand.
bool ReadLineImpl(std::istream& in, std::string& line, bool takeRest) {
  while (in.peek() == 0) in.get();
  line.clear();
  if (!in.good()) return false;
  const std::istream::pos_type start = in.tellg();
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n' || c == '\r') {
      const int pair = (c == '\n') ? '\r' : '\n';
      if (in.peek() == pair) in.get();
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  if (takeRest && !line.empty()) return true;
  line.clear();
  in.clear();
  if (start != std::istream::pos_type(-1)) in.seekg(start);
  return false;
}

}  // namespace

bool read_line(std::istream& in, std::string& line) { return ReadLineImpl(in, line, false); }

bool read_line_until_eof(std::istream& in, std::string& line) {
  return ReadLineImpl(in, line, true);
}

bool WriteBufferToFile(const std::string& path, const unsigned char* data, uint32_t length) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    SystemLog(LOG_ERR, "Unable to open temp file : %s", path.c_str());
    return false;
  }
  uint32_t total = 0;
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = std::min<uint32_t>(kWriteChunk, length - done);
    const ssize_t n = ::write(fd.Get(), data + done, piece);
    if (n < 0) {
      const int err = errno;
      SystemLog(LOG_ERR, "Error writing to file \"%s\": Error %d", path.c_str(), err);
      return false;
    }
    total += static_cast<uint32_t>(n);
    done += piece;
  }
  fd.Close();
  if (total < length) {
    SystemLog(LOG_ERR, "Did not write enough data to the temp file - %d/%d bytes",
              static_cast<int>(total), static_cast<int>(length));
    return false;
  }
  return true;
}

bool MountFreeSpace(std::string path, uint32_t& freeBytes) {
  ::sync();
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // 4 GiB or more does not fit the 32-bit figure: saturate, so a large flash
  // compares as more than every limit instead of wrapping to a small number.
  const uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  freeBytes =
      static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
  return true;
}

bool SetPermissions(const std::string& path, unsigned int mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::time_t FileModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

bool FileSize(const std::string& path, uint32_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint32_t>(st.st_size);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CheckForCompressionFlag(const std::string& path, bool& compressed) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    SystemLog(LOG_ERR, "Unable to open file path: %s", path.c_str());
    return false;
  }
  // The kernel moves the flags word as a 32-bit int whatever the request's
  // nominal type says.
  int32_t flags = 0;
  if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  compressed = (flags & FS_COMPR_FL) != 0;
  return true;
}

OneRead ReadOnce(const std::string& path, size_t limit, std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return OneRead::kCannotOpen;
  std::string buffer(limit, '\0');
  const ssize_t n = ::read(fd.Get(), buffer.data(), limit);
  if (n <= 0) return OneRead::kNothingRead;
  buffer.resize(static_cast<size_t>(n));
  bytes = std::move(buffer);
  return OneRead::kRead;
}

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value) {
  std::string bytes;
  switch (ReadOnce(path, kSysfsBufferSize, bytes)) {
    case OneRead::kCannotOpen:
      SystemLog(LOG_ERR, "Unable to open device path: %s", path.c_str());
      return false;
    case OneRead::kNothingRead:
      SystemLog(LOG_ERR, "Unsuccessful read from %s", path.c_str());
      return false;
    case OneRead::kRead:
      break;
  }
  value = SysfsValueFromBytes(bytes.data(), bytes.size());
  return true;
}

std::string SysfsValueFromBytes(const char* bytes, size_t count) {
  std::string text(bytes, strnlen(bytes, count));
  const auto lf = text.find('\n');
  if (lf != std::string::npos) text.erase(lf);
  return text;
}

}  // namespace qv::upgrader::utils
