#include "upgrade_file/upgrade_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "upgrade_file/layout.h"
#include "upgrade_file/md5.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::upgradeFile {

namespace {

using qv::upgrader::utils::UniqueFd;

// Entries are located by 32-bit offsets; seeking to one past 2 GiB needs a
// 64-bit off_t on the 32-bit target as well.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

constexpr uint32_t kChunk = 1024;

// One read call (repeated only when a signal interrupted it before any byte
// arrived). Returns the byte count or -1 with errno set.
ssize_t ReadOnce(int fd, void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string SystemText(int err) { return std::strerror(err); }

}  // namespace

UpgradeFile::UpgradeFile(const std::string& path) : path(path) {}

bool UpgradeFile::Fail(std::string message) {
  errorMessage = std::move(message);
  return false;
}

bool UpgradeFile::ParseFile(const std::string& newPath) {
  // A new pass lists the package afresh, so indexes never mix two parses.
  offsets.clear();
  files.clear();
  valid = false;
  information = UpgradeFileInformation();

  if (newPath.empty()) {
    if (path.empty()) return Fail("No file specified");
  } else if (newPath != path) {
    path = newPath;
  }

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return Fail("Couldn't open file " + path + ": error: " + SystemText(err));
  }

  unsigned char header[layout::kHeaderSize];
  if (ReadOnce(fd.Get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    return Fail("Unable to read header bytes");
  }
  if (!information.ParseHeader(header, sizeof header)) return Fail("Unable to parse header");
  upgrader::utils::LogToUpgradeLog("Upgrade file size " + std::to_string(information.FileSize()));

  uint32_t position = layout::kHeaderSize;
  uint32_t headerBytes = layout::kHeaderSize;
  unsigned char buffer[kChunk];
  for (;;) {
    InnerFile entry;
    Md5 md5;
    if (ReadOnce(fd.Get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      return Fail("Unable to read inner file header");
    }
    md5.Update(header, layout::inner::kDigestCoverage);
    if (!entry.ParseHeader(header, sizeof header)) return Fail("Unable to parse inner header");

    // Offsets are 32-bit: a package whose entries would reach past 4 GiB is
    // refused here rather than letting the running position wrap and match
    // the header's size by accident.
    const uint64_t next = uint64_t{position} + layout::kHeaderSize + entry.FileSize();
    if (next > std::numeric_limits<uint32_t>::max()) {
      return Fail("Inner file sizes pass the 32-bit offset limit");
    }

    for (uint32_t remaining = entry.FileSize(); remaining > 0;) {
      const uint32_t want = std::min(kChunk, remaining);
      if (ReadOnce(fd.Get(), buffer, want) != static_cast<ssize_t>(want)) {
        return Fail("Unable to read bytes");
      }
      md5.Update(buffer, want);
      remaining -= want;
    }

    unsigned char digest[layout::kDigestSize];
    if (!md5.Finish(digest) || !entry.ValidateMD5Hash(digest, sizeof digest)) {
      return Fail("Inner header MD5 check failed");
    }

    offsets.push_back(position + layout::kHeaderSize);
    files.push_back(std::move(entry));
    position = static_cast<uint32_t>(next);
    headerBytes += layout::kHeaderSize;

    // The package ends where the entry sizes read so far add up exactly to
    // the header's file size; bytes after that are never read. Compared in
    // 64 bits so a huge declared size cannot wrap into a match.
    if (uint64_t{position} == uint64_t{headerBytes} + information.FileSize()) {
      fd.Close();
      valid = true;
      return true;
    }
  }
}

bool UpgradeFile::ExtractFile(unsigned int index, const std::string& destination) {
  if (index >= files.size()) return Fail("Invalid offset");

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    const int err = errno;
    return Fail("Couldn't open upgrade file " + path + ": error: " + SystemText(err));
  }
  if (::lseek(in.Get(), static_cast<off_t>(offsets[index]), SEEK_SET) == static_cast<off_t>(-1)) {
    const int err = errno;
    return Fail("Unable to find internal file in " + path + ": error: " + SystemText(err));
  }

  // The destination lies in world-writable /tmp and the extracted validator
  // is run as root afterwards: whatever sits at that name (a file, or a link
  // planted by another user) is removed, and the file is created afresh
  // without following links, so what runs is the file written here. A
  // failed unlink is reported by the exclusive create that follows.
  ::unlink(destination.c_str());
  UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) {
    const int err = errno;
    return Fail("Couldn't open extraction file " + destination + ": error: " + SystemText(err));
  }

  unsigned char buffer[kChunk];
  for (uint32_t remaining = files[index].FileSize(); remaining > 0;) {
    const ssize_t got = ReadOnce(in.Get(), buffer, std::min(kChunk, remaining));
    if (got <= 0) return Fail("Error reading internal file to extract");
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out.Get(), buffer + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = (n < 0) ? errno : EIO;
        return Fail("Error writing extraction file " + destination + ": error: " +
                    SystemText(err));
      }
      done += n;
    }
    remaining -= static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace qv::upgradeFile
