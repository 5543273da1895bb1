#pragma once
// The package reader: verifies a package from end to end (header digest and
// every entry's digest) while listing where each entry's bytes lie, and
// copies single entries out. Packages are larger than 20 MiB, so both
// operations stream through one fixed read block (utils/read_block.h);
// nothing is held in memory as a whole, and the listing is bounded by the
// entry limit.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade_file/inner_file.h"
#include "upgrade_file/upgrade_file_information.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {

// Why the last ParseFile, extraction or signature check failed, given beside
// the text of ErrorMessage(): a caller that acts on the kind of failure
// decides by this, so rewording a message changes no caller's behaviour.
enum class PackageError {
  kNone,
  kNoPath,            // no package named
  kOpen,              // cannot be opened, or not a regular file
  kHeaderRead,        // the package header is cut short
  kHeaderParse,       // the package header record is refused (its own reason in Information())
  kNoMemory,          // no read buffer
  kTooManyEntries,    // more than layout::kMaxEntries entries
  kEntryHeaderRead,   // an entry header is cut short
  kEntryHeaderParse,  // an entry header record is refused
  kOffsetLimit,       // the entry sizes pass the 32-bit offsets
  kEntryRead,         // an entry's bytes are cut short
  kEntryDigest,       // an entry's MD5 does not match
  kStrongDigest,      // the SHA-256 could not be computed
  kNoSuchEntry,       // extraction of an entry that is not listed
  kClosed,            // extraction after Close()
  kExtractRead,       // the entry could not be read back for extraction
  kDestination,       // the extraction's destination could not be opened
  kDestinationWrite,  // writing the extraction's destination failed
  kChanged,           // the entry changed after verification
  kSignature,         // the signature block is missing, damaged or does not verify
};

class UpgradeFile {
 public:
  // Empty path, nothing parsed.
  UpgradeFile() = default;
  explicit UpgradeFile(const std::string& packagePath);

  // Verifies the package and lists its entries. An empty `newPath` parses the
  // stored path; any other text replaces it. Each call starts a fresh listing
  // (entries and Valid() of an earlier pass are dropped). Returns true, with
  // Valid() set, when the entry sizes read add up exactly to the header's file
  // size and every digest matched. On failure returns false with the reason
  // in ErrorMessage(); entries verified before the failure stay listed.
  // A package of more than layout::kMaxEntries entries is refused, so the
  // listing stays small whatever the input.
  //
  // The package stays open from here (while any entry is listed) until
  // Close(), the next ParseFile or destruction: extraction reads the very
  // file that was verified, whatever is renamed over its path meanwhile.
  [[nodiscard]] bool ParseFile(const std::string& newPath);
  [[nodiscard]] bool ParseFile() { return ParseFile(std::string()); }

  // Copies entry `index` (zero-based, file order) to `destination`. Any file
  // or link already at `destination` is removed first and the file is created
  // afresh, mode 0755 under the umask. The entry's digest is computed again
  // over what is copied, so bytes changed since ParseFile are never left at
  // `destination`. Returns true when every byte was copied and the digest
  // still matches; on failure the reason is in ErrorMessage() and no file is
  // left at `destination`.
  [[nodiscard]] bool ExtractFile(unsigned int index, const std::string& destination);

  // The same into the entry `name` of the directory open as `directoryFd`,
  // which `destination` names in messages: a caller that checked a
  // directory extracts into that very directory, whatever its path names by
  // then. A link at `name` is removed, never followed.
  [[nodiscard]] bool ExtractFileAt(unsigned int index, int directoryFd, const std::string& name,
                                   const std::string& destination);

  // Copies entry `index` to `out`, a descriptor the caller opened for writing
  // (standard output, a pipe, a file it chose how to open); `destinationName`
  // names it in messages. The digest is checked again as in ExtractFile, but
  // bytes are written as they are read: when it fails, or a read or write
  // does, what was written stays written and the caller decides what becomes
  // of it. `out` is neither closed nor synced. Returns true when every byte
  // was copied and the digest still matches.
  [[nodiscard]] bool ExtractFileTo(unsigned int index, int out, const std::string& destinationName);

  // Makes the next ParseFile also take the SHA-256 of all the bytes it
  // verifies and of each entry, which VerifySignature needs and extraction
  // then checks as well as the MD5. Off by default: it costs a second digest.
  void EnableStrongDigests() { strongDigests_ = true; }

  // After a ParseFile with strong digests that verified the whole package:
  // checks the signature block that follows the last entry against `trust`,
  // the text of a trust file (ReadTrustFile), named `trustName` in reasons
  // (VerifySignatureBlock). Returns true with the signer's subject in
  // `signer`; false with the reason in ErrorMessage() (no block, a damaged
  // block, a bad signature, an untrusted or revoked signer, a signer or chain
  // the signing policy refuses), `signer` untouched.
  [[nodiscard]] bool VerifySignature(const std::string& trust, const std::string& trustName,
                                     std::string& signer);

  // After a ParseFile with strong digests that verified the whole package:
  // the SHA-256 of every byte up to the end of the last entry, which is what
  // a signature block covers.
  const std::array<unsigned char, 32>& ContentDigest() const { return contentDigest_; }

  // Closes the package; later extractions fail. The run calls it once its
  // entries are out, so the RAM disk holding the package can be unmounted.
  void Close() { package_.Reset(); }

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }
  // The kind of the failure ErrorMessage() describes (kNone before any).
  PackageError Error() const { return error_; }

  const std::string& Path() const { return path; }
  // The package header record of the last parse.
  const UpgradeFileInformation& Information() const { return information; }
  // Where each listed entry's bytes begin, parallel to Files().
  const std::vector<uint32_t>& Offsets() const { return offsets; }
  const std::vector<InnerFile>& Files() const { return files; }

 private:
  bool Fail(PackageError error, std::string message);
  bool ParseEntries(qv::upgrader::utils::UniqueFd& fd);
  // The two halves of an extraction: reaching entry `index` (its header fed
  // to `check`), then copying its bytes to `out` and checking the digests.
  struct EntryCheck;
  bool SeekEntry(unsigned int index, EntryCheck& check);
  bool CopyEntry(unsigned int index, EntryCheck& check, int out,
                 const std::string& destinationName);

  std::string path;
  UpgradeFileInformation information;
  std::vector<uint32_t> offsets;
  std::vector<InnerFile> files;
  bool valid = false;
  std::string errorMessage;
  PackageError error_ = PackageError::kNone;
  // The verified package, kept for extraction (see ParseFile).
  qv::upgrader::utils::UniqueFd package_;
  using StrongDigest = std::array<unsigned char, 32>;
  bool strongDigests_ = false;
  // With strong digests: the SHA-256 of each listed entry (its 128-byte
  // header and its bytes), parallel to files, and of everything up to
  // contentEnd_, where the last entry ends.
  std::vector<StrongDigest> entryDigests_;
  StrongDigest contentDigest_{};
  uint64_t contentEnd_ = 0;
};

}  // namespace qv::upgradeFile
