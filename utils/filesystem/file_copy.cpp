#include "utils/filesystem/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "utils/file_helpers.h"
#include "utils/file_replacement.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils::filesystem {

namespace {

constexpr size_t kCopyBufferSize = 32768;
// Only a plain file can be replaced by another one without changing what
// the name is: a link would become a file, a hard link would be split. The
// copy is written under the one fixed name destination + ".copy", so a copy
// cut short by a reset leaves at most this one file, which the next copy to
// the same destination clears.
constexpr ReplacePolicy kReplaceAPlainFile{ReplacePolicy::Link::kRefuse,
                                           /*replaceHardLinked=*/false,
                                           /*replaceOther=*/false,
                                           /*createMissing=*/false,
                                           /*keepOwner=*/true,
                                           /*keepMode=*/true,
                                           /*newMode=*/0600,
                                           /*fixedSuffix=*/".copy"};

// Inode flags a replacement must carry for the destination to stay what it
// was. Append-only and immutable are not among them: a file with either
// cannot be replaced, and the copy then goes in place, where it fails.
constexpr int32_t kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                  FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL;

enum class Copy { kDone, kSourceFailed, kDestinationFailed };

// Copies `size` bytes from the position of `in` to that of `out` in pieces
// of at most the buffer's size.
Copy CopyBytes(int in, int out, uint64_t size, unsigned char* buffer) {
  for (uint64_t copied = 0; copied < size;) {
    const size_t piece =
        static_cast<size_t>(size - copied < kCopyBufferSize ? size - copied : kCopyBufferSize);
    if (!ReadExactly(in, buffer, piece)) return Copy::kSourceFailed;
    if (!WriteAll(out, buffer, piece)) return Copy::kDestinationFailed;
    copied += piece;
  }
  return Copy::kDone;
}

// Gives `fd` the carried inode flags of the file `existing` names. Nothing to
// do where the destination has no flags to read (tmpfs).
bool CarryInodeFlags(const std::string& existing, int fd) {
  UniqueFd old(::open(existing.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int32_t wanted = 0;
  if (!old || ::ioctl(old.Get(), FS_IOC_GETFLAGS, &wanted) != 0) return true;
  int32_t flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  const int32_t carried = (flags & ~kCarriedFlags) | (wanted & kCarriedFlags);
  return carried == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &carried) == 0;
}

// Writes the copy beside `destination`, an existing regular file with one
// link, with its owner, mode and inode flags, and renames it over the
// destination. The destination is either the old file or the whole copy,
// even across a power cut. Anything else at the destination is refused
// (kDestinationFailed): the copy then goes in place.
Copy CopyBeside(int in, uint64_t size, unsigned char* buffer, const std::string& destination) {
  FileReplacement out;
  if (!out.Begin(destination, kReplaceAPlainFile)) return Copy::kDestinationFailed;
  // Before the data: the compression flag decides how it is stored.
  if (!CarryInodeFlags(destination, out.Fd())) return Copy::kDestinationFailed;
  const Copy copy = CopyBytes(in, out.Fd(), size, buffer);
  if (copy != Copy::kDone) return copy;
  return out.Commit() ? Copy::kDone : Copy::kDestinationFailed;
}

// Writes the copy into the destination itself (through a link, into a
// device, into every name of a hard-linked file). The old bytes are written
// over, not truncated first, and the end is cut only once the whole copy is
// in: a copy that runs out of room leaves the file no shorter than it was.
// For the upgrade log, whose working copy began as the kept log, that loses
// nothing.
bool CopyInPlace(int in, uint64_t size, unsigned char* buffer, const std::string& destination) {
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!out) return false;
  if (CopyBytes(in, out.Get(), size, buffer) != Copy::kDone) return false;
  struct stat st {};
  if (::fstat(out.Get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (static_cast<uint64_t>(st.st_size) > size &&
      ::ftruncate(out.Get(), static_cast<off_t>(size)) != 0) {
    return false;
  }
  return ::fsync(out.Get()) == 0;
}

}  // namespace

bool DuplicateFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  return DuplicateFile(in.Get(), destination);
}

bool DuplicateFile(int sourceFd, const std::string& destination) {
  // The size is fixed here: bytes appended while the copy runs are not
  // copied, and a source that shrinks ends the copy with false.
  const off_t start = ::lseek(sourceFd, 0, SEEK_SET);
  const off_t end = ::lseek(sourceFd, 0, SEEK_END);
  if (start < 0 || end < 0 || ::lseek(sourceFd, start, SEEK_SET) < 0) return false;
  const uint64_t size = static_cast<uint64_t>(end - start);

  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!buffer) return false;

  switch (CopyBeside(sourceFd, size, buffer.get(), destination)) {
    case Copy::kDone:
      return true;
    case Copy::kSourceFailed:
      return false;
    case Copy::kDestinationFailed:
      // Not a plain file, no room for a second copy, or it could not be made
      // like the destination: the copy goes in place after all.
      if (::lseek(sourceFd, start, SEEK_SET) < 0) return false;
      break;
  }
  return CopyInPlace(sourceFd, size, buffer.get(), destination);
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  if (!FileExists(source)) return false;
  // rename puts the source in the target's place in one step; removing the
  // target first would lose it when the rename then fails (another file
  // system, for one).
  return ::rename(source.c_str(), target.c_str()) == 0;
}

}  // namespace qv::upgrader::utils::filesystem
