/*
 * Routes the write calls that the linker wraps to the hook function of the current WriteHook, or
 * to the real write when there is none.
 */
#include "tests/support/io_hooks.h"

#include <unistd.h>

#include <utility>

extern "C" ssize_t __real_write(int fd, const void* data, size_t length);

namespace {
std::function<ssize_t(int, const void*, size_t)>* activeHook = nullptr;
}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t length) {
  if (activeHook != nullptr) return (*activeHook)(fd, data, length);
  return __real_write(fd, data, length);
}

namespace qv::testing {

ssize_t RealWrite(int fd, const void* data, size_t length) {
  return __real_write(fd, data, length);
}

WriteHook::WriteHook(std::function<ssize_t(int, const void*, size_t)> onWrite)
    : hook_(std::move(onWrite)) {
  // Points into this object, so the destructor has to clear it.
  activeHook = &hook_;
}

WriteHook::~WriteHook() { activeHook = nullptr; }

}  // namespace qv::testing
