#pragma once
// Owners of the handles that C libraries hand out (OpenSSL objects, directory
// and file streams, memory from malloc): std::unique_ptr with the library's
// own release function as the deleter, so that every kind of handle is owned
// in one way and a type names how it is released (Owner<X509_free>). Header
// only: programs that share nothing else with the upgrader (p12unwrap) use it
// without linking any of its libraries. Descriptors have UniqueFd
// (unique_fd.h), which keeps errno across the close.
#include <dirent.h>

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

}  // namespace qv::upgrader::utils
