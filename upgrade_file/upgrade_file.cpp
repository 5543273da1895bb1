#include "upgrade_file/upgrade_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "upgrade_file/layout.h"
#include "upgrade_file/md5.h"
#include "upgrade_file/signature.h"
#include "utils/read_block.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::upgradeFile {

namespace {

using qv::upgrader::utils::UniqueFd;

// Entries are located by 32-bit offsets; seeking to one past 2 GiB needs a
// 64-bit off_t on the 32-bit target as well.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

// Entry bytes are read in whole blocks (utils/read_block.h): a read per
// kilobyte cost more kernel time than the digest.
constexpr uint32_t kChunk = qv::upgrader::utils::kReadBlockSize;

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

UpgradeFile::UpgradeFile(const std::string& packagePath) : path(packagePath) {}

bool UpgradeFile::Fail(PackageError error, std::string message) {
  error_ = error;
  errorMessage = std::move(message);
  return false;
}

bool UpgradeFile::ParseFile(const std::string& newPath) {
  // A new pass lists the package afresh, so indexes never mix two parses.
  package_.Reset();
  offsets.clear();
  files.clear();
  entryDigests_.clear();
  contentEnd_ = 0;
  valid = false;
  information = UpgradeFileInformation();

  if (newPath.empty()) {
    if (path.empty()) return Fail(PackageError::kNoPath, "No file specified");
  } else if (newPath != path) {
    path = newPath;
  }

  // Without blocking: the name lies where another user can swap the package
  // for a FIFO after it was found, and an open that waits for a writer would
  // hold the run with the services stopped. Only a regular file is a package.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return Fail(PackageError::kOpen, "Couldn't open file " + path + ": error: " + SystemText(err));
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    const int err = errno;
    return Fail(PackageError::kOpen, "Couldn't open file " + path + ": error: " + SystemText(err));
  }
  if (!S_ISREG(status.st_mode))
    return Fail(PackageError::kOpen, "Couldn't open file " + path + ": error: not a regular file");
  const bool parsed = ParseEntries(fd);
  // Entries listed before a failure can still be extracted, from this file.
  if (parsed || !files.empty()) package_ = std::move(fd);
  return parsed;
}

bool UpgradeFile::ParseEntries(UniqueFd& fd) {
  unsigned char header[layout::kHeaderSize];
  if (ReadOnce(fd.Get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    return Fail(PackageError::kHeaderRead, "Unable to read header bytes");
  }
  if (!information.ParseHeader(header, sizeof header))
    return Fail(PackageError::kHeaderParse, "Unable to parse header");
  upgrader::utils::LogToUpgradeLog("Upgrade file size " + std::to_string(information.FileSize()));
  // What a signature covers: every byte from the package header to the end
  // of the last entry, hashed in the same pass that checks the MD5 digests.
  Sha256 content;
  if (strongDigests_) content.Update(header, sizeof header);

  uint32_t position = layout::kHeaderSize;
  uint32_t headerBytes = layout::kHeaderSize;
  const std::unique_ptr<unsigned char[]> block = qv::upgrader::utils::NewReadBlock();
  if (!block)
    return Fail(PackageError::kNoMemory, "Unable to read bytes: no memory for the read buffer");
  unsigned char* const buffer = block.get();
  for (;;) {
    if (files.size() >= layout::kMaxEntries) {
      return Fail(
          PackageError::kTooManyEntries,
          "Package holds more than " + std::to_string(layout::kMaxEntries) + " inner files");
    }
    InnerFile entry;
    Md5 md5;
    Sha256 strong;
    if (ReadOnce(fd.Get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      return Fail(PackageError::kEntryHeaderRead, "Unable to read inner file header");
    }
    md5.Update(header, layout::inner::kDigestCoverage);
    if (strongDigests_) {
      content.Update(header, sizeof header);
      strong.Update(header, sizeof header);
    }
    if (!entry.ParseHeader(header, sizeof header))
      return Fail(PackageError::kEntryHeaderParse, "Unable to parse inner header");

    // Offsets are 32-bit: an entry reaching past 4 GiB cannot be listed, and
    // the running position must not wrap and match the header's size by
    // accident. Only a file that really holds such an entry is too large for
    // the format; a shorter one is cut short like any other.
    const uint64_t next = uint64_t{position} + layout::kHeaderSize + entry.FileSize();
    if (next > std::numeric_limits<uint32_t>::max()) {
      struct stat st {};
      const bool holds = ::fstat(fd.Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= next;
      if (holds)
        return Fail(PackageError::kOffsetLimit, "Inner file sizes pass the 32-bit offset limit");
      return Fail(PackageError::kEntryRead, "Unable to read bytes");
    }

    for (uint32_t remaining = entry.FileSize(); remaining > 0;) {
      const uint32_t want = std::min(kChunk, remaining);
      if (ReadOnce(fd.Get(), buffer, want) != static_cast<ssize_t>(want)) {
        return Fail(PackageError::kEntryRead, "Unable to read bytes");
      }
      md5.Update(buffer, want);
      if (strongDigests_) {
        content.Update(buffer, want);
        strong.Update(buffer, want);
      }
      remaining -= want;
    }

    unsigned char digest[layout::kDigestSize];
    if (!md5.Finish(digest) || !entry.ValidateMD5Hash(digest, sizeof digest)) {
      return Fail(PackageError::kEntryDigest, "Inner header MD5 check failed");
    }
    StrongDigest entryDigest{};
    if (strongDigests_ && !strong.Finish(entryDigest.data()))
      return Fail(PackageError::kStrongDigest, "Unable to compute SHA-256");

    offsets.push_back(position + layout::kHeaderSize);
    files.push_back(std::move(entry));
    if (strongDigests_) entryDigests_.push_back(entryDigest);
    position = static_cast<uint32_t>(next);
    headerBytes += layout::kHeaderSize;

    // The package ends where the entry sizes read so far add up exactly to
    // the header's file size; bytes after that are never read. Compared in
    // 64 bits so a huge declared size cannot wrap into a match.
    if (uint64_t{position} == uint64_t{headerBytes} + information.FileSize()) {
      if (strongDigests_ && !content.Finish(contentDigest_.data()))
        return Fail(PackageError::kStrongDigest, "Unable to compute SHA-256");
      contentEnd_ = position;
      valid = true;
      return true;
    }
  }
}

// What an extraction computes again over the entry: its MD5 and, where the
// parse took strong digests, its SHA-256, since MD5 alone is not enough where
// a signature was checked.
struct UpgradeFile::EntryCheck {
  Md5 md5;
  Sha256 sha256;
  bool strong = false;
};

bool UpgradeFile::SeekEntry(unsigned int index, EntryCheck& check) {
  if (index >= files.size()) return Fail(PackageError::kNoSuchEntry, "Invalid offset");
  if (!package_) {
    return Fail(PackageError::kClosed,
                "Couldn't open upgrade file " + path + ": error: closed after verification");
  }

  // From the entry's header on: its digest covers the header as well.
  const off_t headerAt = static_cast<off_t>(offsets[index]) - layout::kHeaderSize;
  if (::lseek(package_.Get(), headerAt, SEEK_SET) == static_cast<off_t>(-1)) {
    const int err = errno;
    return Fail(PackageError::kExtractRead,
                "Unable to find internal file in " + path + ": error: " + SystemText(err));
  }
  unsigned char header[layout::kHeaderSize];
  if (ReadOnce(package_.Get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    return Fail(PackageError::kExtractRead, "Error reading internal file to extract");
  }
  check.md5.Update(header, layout::inner::kDigestCoverage);
  check.strong = index < entryDigests_.size();
  if (check.strong) check.sha256.Update(header, sizeof header);
  return true;
}

bool UpgradeFile::CopyEntry(unsigned int index, EntryCheck& check, int out,
                            const std::string& destinationName) {
  const std::unique_ptr<unsigned char[]> block = qv::upgrader::utils::NewReadBlock();
  if (!block)
    return Fail(PackageError::kNoMemory,
                "Error reading internal file to extract: no memory for the read buffer");
  unsigned char* const buffer = block.get();
  for (uint32_t remaining = files[index].FileSize(); remaining > 0;) {
    const ssize_t got = ReadOnce(package_.Get(), buffer, std::min(kChunk, remaining));
    if (got <= 0) return Fail(PackageError::kExtractRead, "Error reading internal file to extract");
    check.md5.Update(buffer, static_cast<size_t>(got));
    if (check.strong) check.sha256.Update(buffer, static_cast<size_t>(got));
    if (!qv::upgrader::utils::WriteAll(out, buffer, static_cast<size_t>(got))) {
      const int err = errno;
      return Fail(
          PackageError::kDestinationWrite,
          "Error writing extraction file " + destinationName + ": error: " + SystemText(err));
    }
    remaining -= static_cast<uint32_t>(got);
  }

  // The package lies where its owner can rewrite it after ParseFile: what
  // was copied must be what was verified.
  unsigned char digest[layout::kDigestSize];
  StrongDigest strongDigest{};
  if (!check.md5.Finish(digest) || !files[index].ValidateMD5Hash(digest, sizeof digest) ||
      (check.strong &&
       (!check.sha256.Finish(strongDigest.data()) || strongDigest != entryDigests_[index]))) {
    return Fail(PackageError::kChanged,
                "Entry " + std::to_string(index) + " of " + path + " changed after verification");
  }
  return true;
}

bool UpgradeFile::ExtractFile(unsigned int index, const std::string& destination) {
  return ExtractFileAt(index, AT_FDCWD, destination, destination);
}

bool UpgradeFile::ExtractFileAt(unsigned int index, int directoryFd, const std::string& name,
                                const std::string& destination) {
  EntryCheck check;
  if (!SeekEntry(index, check)) return false;

  // The destination lies in world-writable /tmp and the extracted validator
  // is run as root afterwards: whatever sits at that name (a file, or a link
  // planted by another user) is removed, and the file is created afresh
  // without following links, so what runs is the file written here.
  if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return Fail(PackageError::kDestination,
                "Couldn't open extraction file " + destination + ": error: " + SystemText(err));
  }
  UniqueFd out(::openat(directoryFd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) {
    const int err = errno;
    return Fail(PackageError::kDestination,
                "Couldn't open extraction file " + destination + ": error: " + SystemText(err));
  }
  if (CopyEntry(index, check, out.Get(), destination)) return true;
  // A partial or changed copy is never left behind: it would hold the flash
  // (and block later upgrades) or be taken for the real entry.
  out.Reset();
  ::unlinkat(directoryFd, name.c_str(), 0);
  return false;
}

bool UpgradeFile::ExtractFileTo(unsigned int index, int out, const std::string& destinationName) {
  EntryCheck check;
  return SeekEntry(index, check) && CopyEntry(index, check, out, destinationName);
}

bool UpgradeFile::VerifySignature(const std::string& trust, const std::string& trustName,
                                  std::string& signer) {
  if (!valid || !package_) return Fail(PackageError::kSignature, "the package was not verified");
  if (!strongDigests_)
    return Fail(PackageError::kSignature, "the package was verified without its content digest");
  std::vector<unsigned char> block;
  std::string reason;
  if (ReadSignatureBlock(package_.Get(), contentEnd_, block, reason) !=
      SignatureBlockState::kPresent) {
    return Fail(PackageError::kSignature, reason);
  }
  unsigned char digest[kContentDigestSize];
  std::copy(contentDigest_.begin(), contentDigest_.end(), digest);
  if (!VerifySignatureBlock(block, digest, trust, trustName, signer, reason))
    return Fail(PackageError::kSignature, reason);
  return true;
}

}  // namespace qv::upgradeFile
