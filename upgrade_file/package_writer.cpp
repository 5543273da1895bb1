/*
 * Builds a package in two passes: the first opens and measures the entries and refuses totals the
 * format cannot hold, the second encodes headers and sends them with the entry bytes to a sink.
 * Measuring comes first because the package header, at the very front, carries the sum of the
 * sizes. Each entry's header goes out with a zero digest, which is patched once the bytes behind
 * it have been hashed, so a source file is never held whole in memory. The second pass is the same
 * for a string and for a file; a file is put in place only after that pass succeeded.
 */
#include "upgrade_file/package_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "upgrade_file/layout.h"
#include "upgrade_file/md5.h"
#include "utils/file_replacement.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {

namespace {

using qv::upgrader::utils::UniqueFd;
namespace io = qv::upgrader::utils;
namespace pkg = layout::package;
namespace in = layout::inner;

constexpr size_t kChunk = 1024;

bool PutText(unsigned char* header, layout::Field field, const std::string& text, const char* name,
             std::string& error) {
  // A text that fills its field exactly is accepted and then has no terminating NUL: 8 bytes fit
  // an 8-byte field, 9 are refused.
  if (text.size() > field.width) {
    error = std::string(name) + " is " + std::to_string(text.size()) + " bytes, longer than its " +
            std::to_string(field.width) + "-byte field";
    return false;
  }
  std::memset(header + field.offset, 0, field.width);
  std::memcpy(header + field.offset, text.data(), text.size());
  return true;
}

// Where the bytes of the package go: a string in memory or a file.
class Sink {
 public:
  virtual ~Sink() = default;
  // Appends; false with `error` set on failure.
  virtual bool Append(const void* data, size_t length, std::string& error) = 0;
  // Overwrites bytes already appended, at absolute `offset`.
  virtual bool Patch(uint64_t offset, const void* data, size_t length, std::string& error) = 0;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool Append(const void* data, size_t length, std::string&) override {
    out_.append(static_cast<const char*>(data), length);
    return true;
  }
  bool Patch(uint64_t offset, const void* data, size_t length, std::string&) override {
    // Replacing a range with the same number of bytes keeps the string's length, so the offsets of
    // later entries stay right. The range must already have been appended.
    out_.replace(static_cast<size_t>(offset), length, static_cast<const char*>(data), length);
    return true;
  }

 private:
  std::string& out_;
};

class FileSink final : public Sink {
 public:
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  bool Append(const void* data, size_t length, std::string& error) override {
    // errno is read only after the write failed and before the message is built, because building
    // strings may change it.
    return io::WriteAll(fd_, data, length) || Failed(errno, error);
  }
  bool Patch(uint64_t offset, const void* data, size_t length, std::string& error) override {
    // Writes at the given offset; the next Append must still continue at the end of the file.
    return io::WriteAllAt(fd_, data, length, offset) || Failed(errno, error);
  }

 private:
  bool Failed(int err, std::string& error) {
    error = path_ + ": cannot write: " + std::strerror(err);
    return false;
  }
  int fd_;
  // Held by reference, so the path string must outlive the sink.
  const std::string& path_;
};

// An entry's bytes, opened and measured before anything is written so the
// package header's size is known up front.
struct OpenedEntry {
  // Points into the caller's vector, which must stay alive and unchanged until the entries are
  // written.
  const PackageEntry* entry;
  UniqueFd fd;  // valid for file sources
  uint32_t size = 0;
};

bool OpenEntries(const std::vector<PackageEntry>& entries, std::vector<OpenedEntry>& opened,
                 uint32_t& fileSize, std::string& error) {
  // Keep both the size sum and the end of the package inside 32 bits: the
  // reader refuses offsets past that, so such a package must not be made.
  if (entries.size() > layout::kMaxEntries) {
    error = std::to_string(entries.size()) + " entries, more than the " +
            std::to_string(layout::kMaxEntries) + " the reader accepts";
    return false;
  }
  uint64_t sum = 0;
  for (const PackageEntry& entry : entries) {
    // The descriptor opened here is the one read later, so the file measured and the file packed
    // are the same even if the path is renamed or replaced in between.
    OpenedEntry o{&entry, UniqueFd(), 0};
    uint64_t size = entry.bytes.size();
    if (!entry.sourcePath.empty()) {
      o.fd.Reset(::open(entry.sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
      if (!o.fd) {
        // Saved first, since the string operations below may overwrite errno.
        const int err = errno;
        error = entry.sourcePath + ": cannot open: " + std::strerror(err);
        return false;
      }
      struct stat st {};
      if (::fstat(o.fd.Get(), &st) != 0) {
        const int err = errno;
        error = entry.sourcePath + ": cannot examine: " + std::strerror(err);
        return false;
      }
      // Only a regular file's st_size can be relied on as the number of bytes a read will deliver,
      // and the header needs that number in advance.
      if (!S_ISREG(st.st_mode)) {
        error = entry.sourcePath + ": not a regular file";
        return false;
      }
      size = static_cast<uint64_t>(st.st_size);
    }
    const std::string name = entry.sourcePath.empty() ? std::string("entry") : entry.sourcePath;
    if (size > std::numeric_limits<uint32_t>::max()) {
      error = name + ": " + std::to_string(size) + " bytes do not fit a 32-bit entry size";
      return false;
    }
    o.size = static_cast<uint32_t>(size);
    // The sum cannot wrap: at most 4096 entries of less than 2^32 bytes each stay below 2^44. It
    // is checked against 32 bits after the loop.
    sum += size;
    opened.push_back(std::move(o));
  }
  // The reader stops as soon as the sizes add up to the header's total, so
  // empty entries behind the last non-empty one (entry 0 aside) could never
  // be read back.
  size_t firstUnreachable = opened.size();
  while (firstUnreachable > 1 && opened[firstUnreachable - 1].size == 0) --firstUnreachable;
  // Sizes 5, 0, 0 bring the index down to 1, below the count of 3, and are refused. Sizes 0, 5
  // keep it at 2 and pass; a single empty entry passes too, because the loop stops at 1.
  if (firstUnreachable < opened.size()) {
    error = "entry " + std::to_string(firstUnreachable) +
            " is empty and follows the last non-empty entry; the reader would never list it";
    return false;
  }
  if (sum > std::numeric_limits<uint32_t>::max()) {
    error = "entry sizes add up to " + std::to_string(sum) + " bytes, more than 32 bits hold";
    return false;
  }
  // One package header plus one header per entry: three entries holding 1000 bytes together end at
  // 128 * 4 + 1000 = 1512. The sum alone may fit 32 bits while this end does not.
  const uint64_t end = uint64_t{layout::kHeaderSize} * (1 + entries.size()) + sum;
  if (end > std::numeric_limits<uint32_t>::max()) {
    error = "package would be " + std::to_string(end) + " bytes, past the 32-bit offset limit";
    return false;
  }
  fileSize = static_cast<uint32_t>(sum);
  return true;
}

bool WriteEntries(Sink& sink, const PackageHeaderFields& fields, std::vector<OpenedEntry>& opened,
                  uint32_t fileSize, std::string& error) {
  unsigned char header[layout::kHeaderSize];
  if (!EncodePackageHeader(fields, fileSize, header, error)) return false;
  if (!sink.Append(header, sizeof header, error)) return false;
  // Offset of the current entry's header, needed to patch its digest later. Entries of 10 and 20
  // bytes have their headers at 128 and 128 + 128 + 10 = 266.
  uint64_t position = layout::kHeaderSize;

  unsigned char buffer[kChunk];
  for (size_t i = 0; i < opened.size(); ++i) {
    OpenedEntry& o = opened[i];
    if (!EncodeInnerHeader(o.entry->fields, o.size, header, error)) {
      error = "entry " + std::to_string(i) + ": " + error;
      return false;
    }
    Md5 md5;
    // The header part must be hashed before the entry's bytes, the same order as in
    // SealInnerHeader. The digest field lies outside the covered 112 bytes, so patching it later
    // does not change the result.
    md5.Update(header, in::kDigestCoverage);
    if (!sink.Append(header, sizeof header, error)) return false;

    if (o.fd) {
      // Counts down from the measured size, not to the end of the file, so bytes added to the
      // source since then are left out and the size in the header stays true. A 2500-byte entry is
      // read as 1024, 1024 and 452 bytes.
      for (uint32_t remaining = o.size; remaining > 0;) {
        const size_t want = std::min<size_t>(kChunk, remaining);
        size_t got = 0;
        if (!io::ReadFull(o.fd.Get(), buffer, want, got)) {
          const int err = errno;
          error = o.entry->sourcePath + ": cannot read: " + std::strerror(err);
          return false;
        }
        // The file ended early. The sizes already written can no longer be met, so the package is
        // given up.
        if (got < want) {
          error = o.entry->sourcePath + ": became shorter while being packed";
          return false;
        }
        md5.Update(buffer, got);
        if (!sink.Append(buffer, got, error)) return false;
        remaining -= static_cast<uint32_t>(got);
      }
    } else {
      md5.Update(o.entry->bytes.data(), o.entry->bytes.size());
      if (!sink.Append(o.entry->bytes.data(), o.entry->bytes.size(), error)) return false;
    }

    unsigned char digest[layout::kDigestSize];
    if (!md5.Finish(digest)) {
      error = "MD5 is not available";
      return false;
    }
    // For the first entry this is 128 + 112 = 240, inside the header appended above.
    if (!sink.Patch(position + in::kDigest.offset, digest, sizeof digest, error)) return false;
    position += layout::kHeaderSize + o.size;
  }
  return true;
}

}  // namespace

bool EncodePackageHeader(const PackageHeaderFields& fields, uint32_t fileSize,
                         unsigned char* header, std::string& error) {
  // Zeroing first also gives the reserved area and the unused end of each text defined values,
  // which the digest covers.
  std::memset(header, 0, layout::kHeaderSize);
  std::memcpy(header + pkg::kIdentity.offset, pkg::kIdentityBytes, pkg::kIdentity.width);
  layout::WriteBigEndian(header, pkg::kVersion, fields.version);
  // Evaluation stops at the first text that does not fit, so the error names that one.
  if (!PutText(header, pkg::kUpgradeName, fields.upgradeName, "upgrade name", error) ||
      !PutText(header, pkg::kReleaseName, fields.releaseName, "release name", error) ||
      !PutText(header, pkg::kFileDate, fields.fileDate, "file date", error) ||
      !PutText(header, pkg::kExtraText1, fields.extraText1, "extra text 1", error) ||
      !PutText(header, pkg::kExtraText2, fields.extraText2, "extra text 2", error)) {
    return false;
  }
  layout::WriteBigEndian(header, pkg::kUpgradeId, fields.upgradeId);
  layout::WriteBigEndian(header, pkg::kExtraWord, fields.extraWord);
  layout::WriteBigEndian(header, pkg::kFileSize, fileSize);
  // Has to come last: the digest covers the 112 bytes before it, and a field changed afterwards
  // would no longer match.
  if (!ComputeMd5(header, pkg::kDigestCoverage, header + pkg::kDigest.offset)) {
    error = "MD5 is not available";
    return false;
  }
  return true;
}

bool EncodeInnerHeader(const EntryHeaderFields& fields, uint32_t fileSize, unsigned char* header,
                       std::string& error) {
  std::memset(header, 0, layout::kHeaderSize);
  std::memcpy(header + in::kIdentity.offset, in::kIdentityBytes, in::kIdentity.width);
  layout::WriteBigEndian(header, in::kEntryWord1, fields.entryWord1);
  layout::WriteBigEndian(header, in::kEntryWord2, fields.entryWord2);
  layout::WriteBigEndian(header, in::kFileSize, fileSize);
  return PutText(header, in::kEntryText, fields.entryText, "entry text", error);
}

// For an entry held in memory as a whole. The other header fields must be final before the call,
// and length is not compared with the size stored in the header.
bool SealInnerHeader(unsigned char* header, const unsigned char* bytes, size_t length) {
  Md5 md5;
  md5.Update(header, in::kDigestCoverage);
  md5.Update(bytes, length);
  // Failures of the two updates surface here, so their results need no check.
  return md5.Finish(header + in::kDigest.offset);
}

bool BuildPackage(const PackageHeaderFields& header, const std::vector<PackageEntry>& entries,
                  std::string& package, std::string& error) {
  std::vector<OpenedEntry> opened;
  uint32_t fileSize = 0;
  if (!OpenEntries(entries, opened, fileSize, error)) return false;
  package.clear();
  // The string must be empty at this point, because patch offsets count from its start.
  StringSink sink(package);
  return WriteEntries(sink, header, opened, fileSize, error);
}

bool WriteFileBeside(const std::string& outPath, const std::vector<int>& inputs,
                     const std::function<bool(int fd, std::string& error)>& write,
                     std::string& error) {
  // What stands at outPath is replaced only by a finished file. A link is
  // followed, so the file it names is the one replaced and the link stays;
  // anything but a regular file (a device node, a FIFO, a directory, a link
  // to one) is left alone and refused. A replaced file keeps its permission
  // bits; a new one gets 0644 under the umask, as a plain create would.
  constexpr io::ReplacePolicy kReplaceTheFile{io::ReplacePolicy::Link::kReplaceTarget,
                                              /*replaceHardLinked=*/true,
                                              /*replaceOther=*/false,
                                              /*createMissing=*/true,
                                              /*keepOwner=*/false,
                                              /*keepMode=*/true,
                                              /*newMode=*/0644,
                                              /*fixedSuffix=*/nullptr};
  using Step = io::FileReplacement::Step;
  struct StepText {
    Step step;
    const char* text;
  };
  // What follows outPath in the message; any other step failed the create.
  // A refusal (no errno) gives no system reason.
  static constexpr StepText kStepTexts[] = {
      {Step::kDanglingLink, "is a link to nothing; not writing through it"},
      {Step::kNotRegular, "not a regular file; the package must be written to a regular file"},
      {Step::kExamine, "cannot examine"},
      {Step::kResolve, "cannot resolve"},
      {Step::kMode, "cannot set permissions"},
      {Step::kSync, "cannot write"},
      {Step::kClose, "cannot write"},
      {Step::kRename, "cannot replace"},
  };
  io::FileReplacement out;
  // Reads the failed step and errno out of the replacement object, so it is meant for use right
  // after Begin or Commit returned false.
  const auto failed = [&]() {
    const char* what = "cannot create";
    for (const StepText& known : kStepTexts) {
      if (known.step == out.Failed()) what = known.text;
    }
    error = outPath + ": " + what;
    if (out.Error() != 0) error += std::string(": ") + std::strerror(out.Error());
    return false;
  };
  if (!out.Begin(outPath, kReplaceTheFile)) return failed();
  if (out.Existed()) {
    const struct stat& existing = out.Existing();
    for (const int fd : inputs) {
      struct stat st {};
      // Device and inode identify the file itself, so an input reached through another path or a
      // hard link is recognised too. Negative descriptors stand for entries without a file and are
      // passed over.
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == existing.st_dev &&
          st.st_ino == existing.st_ino) {
        error = outPath + ": is also one of the input files";
        return false;
      }
    }
  }
  // The error text is the callback's own here. Without Commit the file at outPath stays as it was.
  if (!write(out.Fd(), error)) return false;
  return out.Commit() || failed();
}

bool WritePackageFile(const std::string& outPath, const PackageHeaderFields& header,
                      const std::vector<PackageEntry>& entries, std::string& error) {
  std::vector<OpenedEntry> opened;
  uint32_t fileSize = 0;
  // Runs before any output is created, so a missing source or an oversized package is refused
  // without touching the output directory. The descriptors in opened stay open until the write is
  // over.
  if (!OpenEntries(entries, opened, fileSize, error)) return false;
  std::vector<int> inputs;
  for (const OpenedEntry& o : opened) inputs.push_back(o.fd ? o.fd.Get() : -1);
  return WriteFileBeside(
      outPath, inputs,
      [&](int fd, std::string& writeError) {
        // Given outPath, so a write error names the file the caller asked for and not the
        // temporary one beside it.
        FileSink sink(fd, outPath);
        return WriteEntries(sink, header, opened, fileSize, writeError);
      },
      error);
}

}  // namespace qv::upgradeFile
