/*
 * Runs a test's callback ahead of each wrapped read, which then goes to the real function with its
 * arguments unchanged.
 */
#include "tests/support/io_hooks.h"

#include <unistd.h>

#include <utility>

extern "C" ssize_t __real_read(int fd, void* buffer, size_t length);

namespace {
std::function<void(int, size_t)>* activeHook = nullptr;
}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t length) {
  if (activeHook != nullptr) (*activeHook)(fd, length);
  return __real_read(fd, buffer, length);
}

namespace qv::testing {

ReadHook::ReadHook(std::function<void(int, size_t)> onRead) : hook_(std::move(onRead)) {
  // Keep one hook alive at a time: a second replaces this pointer, and either destructor clears
  // it.
  activeHook = &hook_;
}

ReadHook::~ReadHook() { activeHook = nullptr; }

}  // namespace qv::testing
