#pragma once
// Move-only owner of a file descriptor. Closing keeps errno as it was, so a
// caller can report the error of the call that failed after the owner has
// gone out of scope.
//
// Beside it, the full transfers: read(2) and write(2) may move fewer bytes
// than asked (a pipe, a signal, a full file system on the next call), and a
// call a signal interrupts before any byte moved fails with EINTR. These go
// on until everything has moved, the file ends or a call fails for real.
// They report as the system calls do: false with errno set. A write that
// moves nothing without an error reports EIO, since going on would never end.
// Header only, so the small device programs use them without a library.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qv::upgrader::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  int Release() { return std::exchange(fd_, -1); }

  // Closes now and reports whether close succeeded (0) or its errno.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

namespace detail {

// The one loop behind the full transfers: `call(done)` moves what is left
// from byte `done` on and returns as read(2) or write(2) would. A read that
// returns nothing is the end of the file; a write that does is EIO.
template <typename Call>
[[nodiscard]] bool Transfer(size_t length, bool writing, size_t& done, Call call) {
  done = 0;
  while (done < length) {
    const ssize_t n = call(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      if (!writing) break;
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace detail

// Reads until `length` bytes have arrived or the file ends; `got` is the
// count that arrived (less than `length` only at the end of the file). On
// false, `got` counts what arrived before the failing read.
[[nodiscard]] inline bool ReadFull(int fd, void* data, size_t length, size_t& got) {
  auto* out = static_cast<unsigned char*>(data);
  return detail::Transfer(length, false, got,
                          [&](size_t done) { return ::read(fd, out + done, length - done); });
}

// The same from `offset` on (pread(2): the descriptor's position stays).
[[nodiscard]] inline bool ReadFullAt(int fd, void* data, size_t length, uint64_t offset,
                                     size_t& got) {
  auto* out = static_cast<unsigned char*>(data);
  return detail::Transfer(length, false, got, [&](size_t done) {
    return ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
  });
}

// Exactly `length` bytes, or false: a failed read (errno set) or a file that
// ends first (errno EIO). A caller that must tell the two apart uses ReadFull.
[[nodiscard]] inline bool ReadExactly(int fd, void* data, size_t length) {
  size_t got = 0;
  if (!ReadFull(fd, data, length, got)) return false;
  if (got == length) return true;
  errno = EIO;
  return false;
}

[[nodiscard]] inline bool ReadExactlyAt(int fd, void* data, size_t length, uint64_t offset) {
  size_t got = 0;
  if (!ReadFullAt(fd, data, length, offset, got)) return false;
  if (got == length) return true;
  errno = EIO;
  return false;
}

// Appends everything up to the end of the file to `out` (a std::string or a
// vector of bytes). On false, `out` holds what arrived before the failure.
template <typename Bytes>
[[nodiscard]] bool ReadAll(int fd, Bytes& out) {
  unsigned char buffer[16 * 1024];
  for (;;) {
    size_t got = 0;
    const bool ok = ReadFull(fd, buffer, sizeof buffer, got);
    out.insert(out.end(), buffer, buffer + got);
    if (!ok) return false;
    if (got < sizeof buffer) return true;
  }
}

// Writes all `length` bytes; `done` counts what was written, also when a
// call failed (a full file system) after some of it.
[[nodiscard]] inline bool WriteFull(int fd, const void* data, size_t length, size_t& done) {
  const auto* in = static_cast<const unsigned char*>(data);
  return detail::Transfer(length, true, done,
                          [&](size_t at) { return ::write(fd, in + at, length - at); });
}

// Writes all `length` bytes.
[[nodiscard]] inline bool WriteAll(int fd, const void* data, size_t length) {
  size_t done = 0;
  return WriteFull(fd, data, length, done);
}

// Writes all `length` bytes at `offset` (pwrite(2): the position stays).
[[nodiscard]] inline bool WriteAllAt(int fd, const void* data, size_t length, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t done = 0;
  return detail::Transfer(length, true, done, [&](size_t at) {
    return ::pwrite(fd, in + at, length - at, static_cast<off_t>(offset + at));
  });
}

}  // namespace qv::upgrader::utils
