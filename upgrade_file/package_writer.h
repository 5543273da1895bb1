#pragma once
// Writes upgrade packages: the package tool and the tests make every package
// with it. Fields are encoded through the shared layout table, both digests
// are computed, and a field that does not fit is refused instead of cut.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::upgradeFile {

struct PackageHeaderFields {
  uint16_t version = 0;
  std::string upgradeName;  // at most 32 bytes
  std::string releaseName;  // at most 16 bytes
  std::string fileDate;     // at most 8 bytes
  uint32_t upgradeId = 0;
  std::string extraText1;  // at most 8 bytes
  std::string extraText2;  // at most 8 bytes
  uint32_t extraWord = 0;
};

struct EntryHeaderFields {
  uint32_t entryWord1 = 0;
  uint32_t entryWord2 = 0;
  std::string entryText;  // at most 32 bytes; padded with NUL bytes to 32
};

struct PackageEntry {
  EntryHeaderFields fields;
  // The entry's bytes are streamed from this file when it is not empty...
  std::string sourcePath;
  // ...and are these bytes otherwise.
  std::string bytes;
};

// Fills `header` (128 bytes) with a package header declaring `fileSize`
// bytes of entries, digest included. False, with `error` naming the field,
// when a text is longer than its field; `header` is then unspecified.
[[nodiscard]] bool EncodePackageHeader(const PackageHeaderFields& fields, uint32_t fileSize,
                                       unsigned char* header, std::string& error);

// Fills `header` (128 bytes) with an inner-file header for `fileSize` bytes;
// the digest field is left zero (see SealInnerHeader). False, with `error`
// set, when the text is longer than 32 bytes.
[[nodiscard]] bool EncodeInnerHeader(const EntryHeaderFields& fields, uint32_t fileSize,
                                     unsigned char* header, std::string& error);

// Stores in `header` the entry digest over its first 112 bytes followed by
// `length` bytes at `bytes`. False when MD5 is unavailable.
[[nodiscard]] bool SealInnerHeader(unsigned char* header, const unsigned char* bytes,
                                   size_t length);

// Appends to `package` (emptied first) a well-formed package holding the
// entries in order. False, with `error` set and `package` unspecified, when
// a field does not fit, a source cannot be read, the sizes do not fit the
// format's 32-bit offsets, or there are more than layout::kMaxEntries entries.
[[nodiscard]] bool BuildPackage(const PackageHeaderFields& header,
                                const std::vector<PackageEntry>& entries, std::string& package,
                                std::string& error);

// Writes the package to `outPath`, streaming file sources through a fixed
// buffer. The package is written to a new file beside `outPath` and renamed
// over it once complete: a new package gets mode 0644 under the umask, a
// replaced one keeps its mode, a link is followed and stays. An existing
// `outPath` that is not a regular file (or a link to one) is refused. On
// failure returns false with `error` naming the file and the reason; what
// stood at `outPath` is untouched and the new file is removed.
[[nodiscard]] bool WritePackageFile(const std::string& outPath, const PackageHeaderFields& header,
                                    const std::vector<PackageEntry>& entries, std::string& error);

// Replaces the regular file at `outPath` (or creates it) with what `write`
// puts into the descriptor it is given: a new file beside `outPath`, synced
// and renamed over it once `write` succeeded. A link at `outPath` is
// followed and stays; anything else that is not a regular file is refused,
// and so is an `outPath` that is one of the open `inputs`. A replaced file
// keeps its mode, a new one gets 0644 under the umask. On failure returns
// false with `error` set (by `write`, or naming `outPath` and the reason),
// removes the new file and leaves `outPath` as it was.
[[nodiscard]] bool WriteFileBeside(const std::string& outPath, const std::vector<int>& inputs,
                                   const std::function<bool(int fd, std::string& error)>& write,
                                   std::string& error);

}  // namespace qv::upgradeFile
