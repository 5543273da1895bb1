/*
 * Lets a regular file behave like an MTD partition: programming can only clear bits, and erasing
 * sets whole blocks back to 0xFF. FlashImage::Open must succeed first, because the other methods
 * rely on the descriptor, name and geometry it stores. Two free functions move whole files, or the
 * standard streams, between disk and memory for callers that supply or collect the data. Failures
 * return false with a reason that starts with the path concerned.
 */
#include "tools/devsim/flash/flash_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/parse_number.h"

namespace qv::devsim::flash {

namespace {

using qv::upgrader::utils::UniqueFd;
using qv::upgrader::utils::WriteAllAt;

constexpr const char* kSysfsRoot = "/sys/class/mtd/";

// The error number is passed in, so it is fixed before the string work here can disturb errno.
std::string Reason(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// First line of a sysfs attribute, or false when there is none.
bool ReadAttribute(const std::string& path, std::string& value) {
  // A single read of at most 128 bytes is used. An unreadable or empty attribute counts as absent
  // and leaves `value` untouched.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[128];
  const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  value.assign(buffer, static_cast<size_t>(n));
  const auto end = value.find('\n');
  if (end != std::string::npos) value.erase(end);
  return true;
}

// Decides only which default sizes Open starts from; every other type gets the NOR defaults.
bool IsNandType(const std::string& type) { return type == "nand" || type == "mlc-nand"; }

// The descriptor ReadWholeFile and WriteWholeFile work on: `fallback`
// (standard input or output) for "-", otherwise `path` opened with `flags`
// into `owned`. -1 with the reason, and the errno in `*openErrno`.
int OpenWhole(const std::string& path, int flags, int fallback, UniqueFd& owned, std::string& error,
              int* openErrno) {
  // Cleared up front, so a nonzero value afterwards means that the open itself failed and not a
  // later read or write.
  if (openErrno != nullptr) *openErrno = 0;
  // `owned` stays empty here, so the caller's cleanup does not close standard input or output.
  if (path == "-") return fallback;
  owned.Reset(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!owned) {
    // Saved at once, because building the message may allocate and change errno.
    const int err = errno;
    if (openErrno != nullptr) *openErrno = err;
    error = Reason(path, err);
    return -1;
  }
  return owned.Get();
}

}  // namespace

bool FlashImage::Open(const std::string& device, bool writable, std::string& error,
                      int* openErrno) {
  if (openErrno != nullptr) *openErrno = 0;
  UniqueFd fd(::open(device.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (openErrno != nullptr) *openErrno = err;
    error = Reason(device, err);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    error = Reason(device, errno);
    return false;
  }
  // Only a regular file has a length that can serve as the partition size; a real MTD character
  // device is refused here.
  if (!S_ISREG(st.st_mode)) {
    error = device + ": not a flash image";
    return false;
  }

  Geometry g;
  g.size = static_cast<uint64_t>(st.st_size);
  // "/dev/mtd3" gives "mtd3", and so the directory /sys/class/mtd/mtd3/. Without a slash, npos + 1
  // wraps to 0 and the whole name is kept.
  const std::string base = device.substr(device.find_last_of('/') + 1);
  const std::string dir = kSysfsRoot + base + "/";
  if (!ReadAttribute(dir + "type", g.type)) g.type = "nor";
  const bool nand = IsNandType(g.type);
  // Starting values by type, each replaced below when its sysfs attribute exists.
  g.writeSize = nand ? 2048 : 1;
  g.eraseSize = nand ? 128 * 1024 : 64 * 1024;
  g.oobSize = nand ? 64 : 0;
  const struct {
    const char* name;
    uint32_t* field;
    bool mayBeZero;
  } attributes[] = {{"writesize", &g.writeSize, false},
                    {"erasesize", &g.eraseSize, false},
                    {"oobsize", &g.oobSize, true}};
  // A missing attribute keeps its default, but a malformed one fails the open. Zero is refused for
  // the write and erase sizes, since Erase divides by the latter; an out-of-band size of 0 is
  // valid.
  for (const auto& a : attributes) {
    std::string text;
    if (!ReadAttribute(dir + a.name, text)) continue;
    uint64_t value = 0;
    if (!qv::tools::ParseUnsignedNumber(text, UINT32_MAX, value) || (value == 0 && !a.mayBeZero)) {
      error = dir + a.name + ": bad value \"" + text + "\"";
      return false;
    }
    *a.field = static_cast<uint32_t>(value);
  }

  // Members change only after every check has passed, so a failed Open leaves an image opened
  // earlier as it was.
  fd_ = std::move(fd);
  geometry_ = g;
  device_ = device;
  return true;
}

bool FlashImage::Read(uint64_t offset, uint64_t length, std::vector<unsigned char>& data,
                      std::string& error) const {
  // Testing the offset first keeps the subtraction from wrapping, and offset + length, which could
  // overflow, is never formed. In a 65536-byte partition, offset 65000 allows 536 bytes and
  // refuses 537.
  if (offset > geometry_.size || length > geometry_.size - offset) {
    error = device_ + ": read beyond the end of the partition (" + std::to_string(geometry_.size) +
            " bytes)";
    return false;
  }
  // Filled separately and swapped in at the end, so `data` keeps its old contents when the read
  // fails.
  std::vector<unsigned char> out(static_cast<size_t>(length));
  if (!qv::upgrader::utils::ReadExactlyAt(fd_.Get(), out.data(), out.size(), offset)) {
    error = Reason(device_, errno);
    return false;
  }
  data.swap(out);
  return true;
}

bool FlashImage::Program(uint64_t offset, const std::vector<unsigned char>& data,
                         std::string& error) {
  std::vector<unsigned char> cells;
  // This read also does the bounds check for the write below.
  if (!Read(offset, data.size(), cells, error)) return false;
  // A cleared bit stays cleared until an erase: 0xF0 programmed with 0x3C becomes 0x30, while an
  // erased 0xFF cell takes the new byte unchanged.
  for (size_t i = 0; i < cells.size(); ++i) cells[i] &= data[i];
  if (!WriteAllAt(fd_.Get(), cells.data(), cells.size(), offset)) {
    error = Reason(device_, errno);
    return false;
  }
  return true;
}

bool FlashImage::Erase(uint64_t offset, uint64_t length, std::string& error) {
  // With 65536-byte blocks, offset 0x10000 passes and 0x18000 is refused. Open guarantees a
  // nonzero divisor.
  if (offset % geometry_.eraseSize != 0 || length % geometry_.eraseSize != 0) {
    error = device_ + ": erase region is not aligned to the erase block size (" +
            std::to_string(geometry_.eraseSize) + " bytes)";
    return false;
  }
  if (offset > geometry_.size || length > geometry_.size - offset) {
    error = device_ + ": erase beyond the end of the partition (" + std::to_string(geometry_.size) +
            " bytes)";
    return false;
  }
  // One blank block is written repeatedly; as the length is a multiple of it, the loop ends
  // exactly at the region's end. If a write fails, the blocks before it are already erased.
  const std::vector<unsigned char> blank(geometry_.eraseSize, 0xFF);
  for (uint64_t done = 0; done < length; done += blank.size()) {
    if (!WriteAllAt(fd_.Get(), blank.data(), blank.size(), offset + done)) {
      error = Reason(device_, errno);
      return false;
    }
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& data, std::string& error,
                   int* openErrno) {
  UniqueFd owned;
  const int fd = OpenWhole(path, O_RDONLY, STDIN_FILENO, owned, error, openErrno);
  if (fd < 0) return false;
  std::vector<unsigned char> out;
  if (!qv::upgrader::utils::ReadAll(fd, out)) {
    error = Reason(path, errno);
    return false;
  }
  data.swap(out);
  return true;
}

bool WriteWholeFile(const std::string& path, const std::vector<unsigned char>& data,
                    std::string& error, int* openErrno) {
  UniqueFd owned;
  // O_TRUNC drops the old contents, so shorter data leaves no old tail behind.
  const int fd =
      OpenWhole(path, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO, owned, error, openErrno);
  if (fd < 0) return false;
  if (!qv::upgrader::utils::WriteAll(fd, data.data(), data.size())) {
    error = Reason(path, errno);
    return false;
  }
  // Some file systems report a write error only at close, so the result is checked here instead of
  // being left to the destructor. Standard output is not owned and stays open.
  if (owned) {
    const int err = owned.Close();
    if (err != 0) {
      error = Reason(path, err);
      return false;
    }
  }
  return true;
}

}  // namespace qv::devsim::flash
