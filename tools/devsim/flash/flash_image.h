#pragma once
// The simulated device's flash: an image file standing at /dev/mtdN, with
// the partition's geometry published under /sys/class/mtd/mtdN/. The flash
// tools of the device (mtd_debug, nanddump, nandwrite, flash_erase) share
// this small layer. It behaves like raw flash where that matters to callers:
// erasing sets bytes to 0xFF, programming can only clear bits (the new byte
// is the old one AND the data), NAND is read and written in whole pages and
// erased in whole erase blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/unique_fd.h"

namespace qv::devsim::flash {

struct Geometry {
  uint64_t size = 0;       // bytes of the image file
  uint32_t writeSize = 1;  // page size: the unit of reads and writes
  uint32_t eraseSize = 0;  // erase block size
  uint32_t oobSize = 0;    // spare bytes per page (NAND)
  std::string type;        // the kernel's type name ("nor", "nand", ...)
};

// An opened partition image. Every call returns false with `error` set to a
// one-line reason when it cannot do what was asked; nothing is changed then.
class FlashImage {
 public:
  // Opens `device` (read-write when `writable`) and reads its geometry from
  // /sys/class/mtd/<base name of device>/: "type", "writesize", "erasesize",
  // "oobsize". Missing attributes take the defaults of the type: NAND pages
  // of 2048 bytes with 64 spare bytes in 128 KiB blocks; other flash is
  // byte-writable in 64 KiB blocks. `openErrno` (when given) becomes the
  // cause when open(2) itself failed, 0 otherwise.
  [[nodiscard]] bool Open(const std::string& device, bool writable, std::string& error,
                          int* openErrno = nullptr);

  const Geometry& geometry() const { return geometry_; }

  [[nodiscard]] bool Read(uint64_t offset, uint64_t length, std::vector<unsigned char>& data,
                          std::string& error) const;
  // Programs `data` at `offset`: each byte becomes old AND new.
  [[nodiscard]] bool Program(uint64_t offset, const std::vector<unsigned char>& data,
                             std::string& error);
  // Sets `length` bytes from `offset` to 0xFF; both must be multiples of the
  // erase block size.
  [[nodiscard]] bool Erase(uint64_t offset, uint64_t length, std::string& error);

 private:
  qv::upgrader::utils::UniqueFd fd_;
  Geometry geometry_;
  std::string device_;
};

// Whole contents of `path` ("-" is standard input). `openErrno`, as for
// FlashImage::Open.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& data,
                                 std::string& error, int* openErrno = nullptr);
// Creates or replaces `path` ("-" is standard output) with `data`.
[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& data,
                                  std::string& error, int* openErrno = nullptr);

}  // namespace qv::devsim::flash
