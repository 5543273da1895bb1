#pragma once
// The package reader: verifies a package from end to end (header digest and
// every entry's digest) while listing where each entry's bytes lie, and
// copies single entries out. Packages are larger than 20 MiB, so both
// operations stream through one fixed 1024-byte buffer; nothing is held in
// memory as a whole.
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade_file/inner_file.h"
#include "upgrade_file/upgrade_file_information.h"

namespace qv::upgradeFile {

class UpgradeFile {
 public:
  // Empty path, nothing parsed.
  UpgradeFile() = default;
  explicit UpgradeFile(const std::string& path);

  // Verifies the package and lists its entries. An empty `newPath` parses the
  // stored path; any other text replaces it. Each call starts a fresh listing
  // (entries and Valid() of an earlier pass are dropped). Returns true, with
  // Valid() set, when the entry sizes read add up exactly to the header's file
  // size and every digest matched. On failure returns false with the reason
  // in ErrorMessage(); entries verified before the failure stay listed.
  [[nodiscard]] bool ParseFile(const std::string& newPath);
  [[nodiscard]] bool ParseFile() { return ParseFile(std::string()); }

  // Copies entry `index` (zero-based, file order) to `destination`. Any file
  // or link already at `destination` is removed first and the file is created
  // afresh, mode 0755 under the umask. Returns true when every byte was
  // copied; on failure the reason is in ErrorMessage() and a partly written
  // destination stays behind. The digest is not checked again.
  [[nodiscard]] bool ExtractFile(unsigned int index, const std::string& destination);

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }

  const std::string& Path() const { return path; }
  // The package header record of the last parse.
  const UpgradeFileInformation& Information() const { return information; }
  // Where each listed entry's bytes begin, parallel to Files().
  const std::vector<uint32_t>& Offsets() const { return offsets; }
  const std::vector<InnerFile>& Files() const { return files; }

 private:
  bool Fail(std::string message);

  std::string path;
  UpgradeFileInformation information;
  std::vector<uint32_t> offsets;
  std::vector<InnerFile> files;
  bool valid = false;
  std::string errorMessage;
};

}  // namespace qv::upgradeFile
