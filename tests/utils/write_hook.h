#pragma once
// Observes and steers the write calls of the code under test (the test
// executable is linked with --wrap=write). A hook is active only while a
// WriteHook object lives.
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace qv::testing {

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
