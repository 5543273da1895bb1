#pragma once
// Observes the read calls of the code under test (the test executable is
// linked with --wrap=read). A hook is active only while a ReadHook object
// lives.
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

}  // namespace qv::testing
