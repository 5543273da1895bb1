#pragma once
// Upgrade packages for the end-to-end runs, made with the package writer:
// a padding entry that brings the file to the size asked for, two filler
// entries, the validator (entry 3) and its database (entry 4).
#include <cstdint>
#include <string>

#include "tests/support/signing_cases.h"

namespace qv::e2e {

struct PackageSpec {
  // Host file copied into entry 3.
  std::string validatorPath;
  // Text of entry 4.
  std::string database;
  // The package header's upgrade name, which the reader logs.
  std::string upgradeName = "e2e upgrade";
  // Size of the whole package file in bytes.
  uint64_t fileSize = 20971520 + 1024 * 1024;
  // 5 normally; 4 leaves out the database, so its extraction fails.
  unsigned entries = 5;
  // Damages one byte of the padding entry after writing, so that entry's
  // digest no longer matches.
  bool corrupt = false;
  // Host paths of the PEM certificate and key that sign the package (empty:
  // unsigned) and of the chain the block carries (empty: none).
  std::string signCert;
  std::string signKey;
  std::string signChain;
  // A signature over all but the last byte of the package, which therefore
  // does not match it.
  bool signOtherBytes = false;
  // Cuts 16 bytes out of the middle of the signature block, keeping the
  // trailer, whose length then does not fit.
  bool cutSignature = false;
  // Not null: the block of this row of the signing-policy table, made by the
  // openssl command, in place of one made with signCert and signKey.
  const qv::testing::SigningCase* opensslSigns = nullptr;
  // The header's release name.
  std::string releaseName = "1.9.6.0";
};

// Writes the package to `path`. False with `error` set when the sizes cannot
// be met or the writer fails.
[[nodiscard]] bool MakePackage(const std::string& path, const PackageSpec& spec,
                               std::string& error);

// Where the bytes of entry `index` of the package at `path` begin, found by
// walking its inner-file headers. False when the file ends first.
[[nodiscard]] bool EntryOffset(const std::string& path, unsigned index, uint64_t& offset);

}  // namespace qv::e2e
