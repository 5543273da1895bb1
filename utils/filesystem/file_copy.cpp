#include "utils/filesystem/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "utils/file_helpers.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils::filesystem {

namespace {

constexpr size_t kCopyBufferSize = 32768;
// Attempts at finding an unused temporary name before giving up.
constexpr int kTemporaryNameAttempts = 100;

// The temporary file beside the destination. It is removed unless it has been
// renamed over the destination, so no failure leaves it behind.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates a new file named after `destination` in its directory with
  // `mode` (the umask applies). False when none can be created.
  bool Create(const std::string& destination, mode_t mode) {
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      const std::string candidate = destination + ".tmp." + std::to_string(::getpid()) + "." +
                                    std::to_string(attempt);
      fd_.Reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       mode));
      if (fd_) {
        path_ = candidate;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int Fd() const { return fd_.Get(); }

  // Flushes the data to storage, closes the file and renames it over
  // `destination`. False (the temporary file then goes) when any step fails.
  bool CommitTo(const std::string& destination) {
    if (::fsync(fd_.Get()) != 0) return false;
    if (fd_.Close() != 0) return false;
    if (::rename(path_.c_str(), destination.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Reads exactly `length` bytes. False at an early end of file or an error.
bool ReadFully(int fd, unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::read(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all `length` bytes, continuing after partial writes. False on error.
bool WriteFully(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool DuplicateFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;

  // The size is fixed here: bytes appended while the copy runs are not
  // copied, and a source that shrinks ends the copy with false.
  const off_t start = ::lseek(in.Get(), 0, SEEK_CUR);
  const off_t end = ::lseek(in.Get(), 0, SEEK_END);
  if (start < 0 || end < 0 || ::lseek(in.Get(), start, SEEK_SET) < 0) return false;
  const uint64_t size = static_cast<uint64_t>(end - start);

  // An existing destination keeps its permission bits and owner; a new one
  // gets 0666 under the umask, as a plain create would.
  struct stat existing {};
  const bool replacing = ::stat(destination.c_str(), &existing) == 0;

  TemporaryFile out;
  if (!out.Create(destination, 0666)) return false;
  if (replacing) {
    struct stat created {};
    if (::fstat(out.Fd(), &created) != 0) return false;
    // Owner first: a change of owner may clear set-id bits that chmod restores.
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        ::fchown(out.Fd(), existing.st_uid, existing.st_gid) != 0) {
      return false;
    }
    if (::fchmod(out.Fd(), existing.st_mode & 07777) != 0) return false;
  }

  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!buffer) return false;

  for (uint64_t copied = 0; copied < size;) {
    const size_t piece =
        static_cast<size_t>(size - copied < kCopyBufferSize ? size - copied : kCopyBufferSize);
    if (!ReadFully(in.Get(), buffer.get(), piece)) return false;
    if (!WriteFully(out.Fd(), buffer.get(), piece)) return false;
    copied += piece;
  }
  // Flushed before the rename, so the destination is either the old file or
  // the whole copy, even across a power cut or the reset that ends a run.
  return out.CommitTo(destination);
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  if (!FileExists(source)) return false;
  // Outcomes are not examined: true means the source existed and both steps
  // were attempted.
  const int removed = ::unlink(target.c_str());
  const int renamed = ::rename(source.c_str(), target.c_str());
  static_cast<void>(removed);
  static_cast<void>(renamed);
  return true;
}

}  // namespace qv::upgrader::utils::filesystem
