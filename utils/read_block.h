#pragma once
// The block in which files that are digested whole (package entries, hashed
// files) are read. A read of 1024 bytes cost a system call per kilobyte, and
// on the router's slow core the kernel time of those calls outweighed the
// digest. The block is taken from the heap once per call, so memory stays
// flat whatever the file's size. Writes keep their own sizes: a reader of the
// written file can see those.
#include <cstddef>
#include <memory>
#include <new>

namespace qv::upgrader::utils {

constexpr size_t kReadBlockSize = 64 * 1024;

// One block from the heap, or null when none can be had (nothing on these
// paths throws).
inline std::unique_ptr<unsigned char[]> NewReadBlock() {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kReadBlockSize]);
}

}  // namespace qv::upgrader::utils
