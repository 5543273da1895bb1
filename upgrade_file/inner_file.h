#pragma once
// One entry of a package as the reader lists it: its header record.
#include <cstdint>

#include "upgrade_file/inner_file_information.h"

namespace qv::upgradeFile {

class InnerFile {
 public:
  InnerFile() = default;

  // Forwarded to the contained record; see InnerFileInformation.
  [[nodiscard]] bool ParseHeader(unsigned char const* data, unsigned int length) {
    return information.ParseHeader(data, length);
  }
  [[nodiscard]] bool ValidateMD5Hash(unsigned char* digest, unsigned int length) const {
    return information.ValidateMD5Hash(digest, length);
  }
  uint32_t FileSize() const { return information.FileSize(); }

  const InnerFileInformation& Information() const { return information; }

 private:
  InnerFileInformation information;
};

}  // namespace qv::upgradeFile
