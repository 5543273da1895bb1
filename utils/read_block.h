#pragma once
// The block in which files that are digested whole (package entries, hashed
// files) are read. A read of 1024 bytes cost a system call per kilobyte, and
// on the router's slow core the kernel time of those calls outweighed the
// digest. The block is taken from the heap once per call, so memory stays
// flat whatever the file's size. Writes keep their own sizes: a reader of the
// written file can see those.
#include <cstddef>

namespace qv::upgrader::utils {

constexpr size_t kReadBlockSize = 64 * 1024;

}  // namespace qv::upgrader::utils
