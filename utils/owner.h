#pragma once
// Owners of the handles that C libraries hand out (OpenSSL objects, directory
// and file streams, memory from malloc): std::unique_ptr with the library's
// own release function as the deleter, so that every kind of handle is owned
// in one way and a type names how it is released (Owner<X509_free>). Header
// only: programs that share nothing else with the upgrader (p12unwrap) use it
// without linking any of its libraries. Descriptors have UniqueFd
// (unique_fd.h), which keeps errno across the close.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace qv::upgrader::utils {

// Deleter that hands the pointer to `Free` (unique_ptr never passes null).
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

namespace detail {
// Declared only, to read off the type a release function takes a pointer to
// (a noexcept one converts).
template <typename T, typename R>
T* Released(R (*)(T*));
}  // namespace detail

// Owner of a T that `Free` releases. T is what `Free` takes; give it for a
// release function that takes void* (Owner<::free, char>).
template <auto Free, typename T = std::remove_pointer_t<decltype(detail::Released(Free))>>
using Owner = std::unique_ptr<T, FreeWith<Free>>;

// A directory stream from opendir or fdopendir.
using UniqueDir = Owner<::closedir>;

// A stream over the directory open as `directoryFd`, with a position of its
// own (fdopendir on a duplicate would share it with every other stream over
// the directory); the descriptor stays the caller's. Null when the
// directory cannot be opened again.
inline UniqueDir OpenDirectoryStream(int directoryFd) {
  const int own = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return UniqueDir();
  UniqueDir stream(::fdopendir(own));
  if (!stream) {
    const int saved = errno;
    ::close(own);
    errno = saved;
  }
  return stream;
}

}  // namespace qv::upgrader::utils
