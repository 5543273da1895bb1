/*
 * Opens a package, has the device's reader verify it, and turns the result into offsets, digests
 * or messages. OpenPackage fills an OpenedPackage whose descriptor stays the one source: the
 * reader gets its /proc/self/fd name, and the digests read it directly. Verify must succeed before
 * PackageEnd and DigestPackage mean anything, since both rely on the entry list the parse leaves
 * behind. When it fails, that same list tells WhereParseStopped how far the reader came.
 */
#include "tools/udpack/package_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/udpack/output.h"
#include "tools/udpack/progress.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/md5.h"
#include "utils/read_block.h"

namespace qv::udpack {

using qv::upgradeFile::UpgradeFile;
namespace layout = qv::upgradeFile::layout;

// The file type is checked on the open descriptor, not on the name, so what passes is what later
// reads see. A missing file or a wrong type is a usage error; other failures go through Failure.
int OpenRegularInput(const std::string& cmd, const std::string& path, const char* what,
                     qv::upgrader::utils::UniqueFd& fd, uint64_t& length) {
  fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return UsageError(cmd, path + ": " + std::strerror(err));
    return Failure(path + ": cannot open: " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    const int err = errno;
    return Failure(path + ": cannot examine: " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    return UsageError(cmd,
                      path + ": not a regular file; " + what + " is read only from a regular file");
  }
  length = static_cast<uint64_t>(st.st_size);
  return -1;
}

int OpenPackage(const std::string& cmd, const std::string& path, OpenedPackage& package) {
  package.path = path;
  // Exit statuses are 0 or above, so -1 alone means go on. The name built next holds the
  // descriptor's number and works only while package.fd stays open.
  if (int rc = OpenRegularInput(cmd, path, "a package", package.fd, package.length); rc >= 0)
    return rc;
  package.readerPath = "/proc/self/fd/" + std::to_string(package.fd.Get());
  return -1;
}

std::string ReaderText(const OpenedPackage& opened, std::string text) {
  // Resumes after the inserted path, so a user's path that itself contains the reader's name is
  // not replaced again without end.
  for (size_t at = text.find(opened.readerPath); at != std::string::npos;
       at = text.find(opened.readerPath, at + opened.path.size())) {
    text.replace(at, opened.readerPath.size(), opened.path);
  }
  return text;
}

Stop WhereParseStopped(const UpgradeFile& package) {
  Stop stop;
  using qv::upgradeFile::PackageError;
  if (package.Error() == PackageError::kHeaderRead ||
      package.Error() == PackageError::kHeaderParse) {
    return stop;
  }
  stop.entry = static_cast<long long>(package.Files().size());
  // An entry's offset is where its bytes start, so adding its size gives the next header: with
  // 128-byte headers, a first entry of 100 bytes starts at 256 and the next header is at 356. The
  // sum is made in 64 bits so it cannot wrap at 4 GiB.
  stop.offset = package.Offsets().empty()
                    ? layout::kHeaderSize
                    : uint64_t{package.Offsets().back()} + package.Files().back().FileSize();
  return stop;
}

std::string StopText(const Stop& stop, uint64_t length) {
  const std::string file = " (the file is " + std::to_string(length) + " bytes)";
  if (stop.entry < 0) return "the reader stopped at the package header, offset 0" + file;
  return "the reader stopped at entry " + std::to_string(stop.entry) +
         ", whose header is at offset " + std::to_string(stop.offset) + file;
}

std::string ParseFailureText(const OpenedPackage& opened, const UpgradeFile& package) {
  std::string message = package.ErrorMessage();
  if (package.Error() == qv::upgradeFile::PackageError::kHeaderParse &&
      !package.Information().ErrorMessage().empty()) {
    message += ": " + package.Information().ErrorMessage();
  }
  return ReaderText(opened, message);
}

bool Verify(const GlobalFlags& global, const OpenedPackage& opened, UpgradeFile& package,
            bool quietFailure) {
  Progress progress(!global.quiet, "udpack: verifying " + opened.path, opened.length,
                    Progress::Counter::kRead);
  const bool ok = package.ParseFile();
  // Ends the progress line before any failure text is printed.
  progress.Finish(ok);
  if (ok || quietFailure) return ok;
  Failure(opened.path + ": " + ParseFailureText(opened, package));
  Failure(opened.path + ": " + StopText(WhereParseStopped(package), opened.length));
  return false;
}

uint64_t PackageEnd(const UpgradeFile& package) {
  // One header for the package and one per entry, plus the entries' bytes: entries of 100 and 50
  // bytes end at 128 * 3 + 150 = 534.
  return uint64_t{layout::kHeaderSize} * (1 + package.Files().size()) +
         package.Information().FileSize();
}

bool Sha256OfRange(int fd, uint64_t offset, uint64_t length, std::string& hex, std::string& error) {
  const auto block = qv::upgrader::utils::NewReadBlock();
  if (!block) {
    error = "no memory for a read buffer";
    return false;
  }
  qv::upgradeFile::Sha256 digest;
  while (length > 0) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(length, qv::upgrader::utils::kReadBlockSize));
    const ssize_t got = ::pread(fd, block.get(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file with bytes still wanted. A short read is no error: the loop goes on
    // from where it ended.
    if (got <= 0) {
      error =
          got < 0 ? std::strerror(errno) : "the file ended early (changed since it was verified)";
      return false;
    }
    digest.Update(block.get(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  unsigned char bytes[32];
  if (!digest.Finish(bytes)) {
    error = "SHA-256 is not available";
    return false;
  }
  hex = Hex(bytes, sizeof bytes);
  return true;
}

bool DigestPackage(const OpenedPackage& opened, const UpgradeFile& package, PackageDigests& digests,
                   std::string& error) {
  digests = {};
  for (size_t i = 0; i < package.Files().size(); ++i) {
    std::string hex;
    if (!Sha256OfRange(opened.fd.Get(), package.Offsets()[i], package.Files()[i].FileSize(), hex,
                       error)) {
      error = opened.path + ": cannot read entry " + std::to_string(i) + ": " + error;
      return false;
    }
    digests.entries.push_back(hex);
  }
  // Runs to the length found at opening, so it includes bytes after PackageEnd, such as a
  // signature block.
  if (!Sha256OfRange(opened.fd.Get(), 0, opened.length, digests.file, error)) {
    error = opened.path + ": cannot read: " + error;
    return false;
  }
  return true;
}

}  // namespace qv::udpack
