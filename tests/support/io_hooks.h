#pragma once
// Observes and steers the read and write calls of the code under test. The
// test executable is linked with --wrap=read or --wrap=write (or both); a
// hook is active only while its object lives.
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace qv::testing {

class ReadHook {
 public:
  // `onRead` runs before each read(fd, ..., length) is passed on.
  explicit ReadHook(std::function<void(int fd, size_t length)> onRead);
  ~ReadHook();
  ReadHook(const ReadHook&) = delete;
  ReadHook& operator=(const ReadHook&) = delete;

 private:
  std::function<void(int fd, size_t length)> hook_;
};

// The real write, for hooks that pass a call on (possibly shortened).
ssize_t RealWrite(int fd, const void* data, size_t length);

class WriteHook {
 public:
  // `onWrite` replaces each write(fd, data, length) while the hook lives and
  // returns what that write returns (setting errno for -1).
  explicit WriteHook(std::function<ssize_t(int fd, const void* data, size_t length)> onWrite);
  ~WriteHook();
  WriteHook(const WriteHook&) = delete;
  WriteHook& operator=(const WriteHook&) = delete;

 private:
  std::function<ssize_t(int, const void*, size_t)> hook_;
};

}  // namespace qv::testing
