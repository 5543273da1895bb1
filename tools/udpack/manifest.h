#pragma once
// verify --manifest: a SHA256SUMS file as sha256sum writes it, checked
// against a package's own digests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/upgrade_file.h"

namespace qv::udpack {

// One line of a SHA256SUMS file: a digest and the name it is for.
struct ManifestLine {
  size_t number = 0;
  std::string digest;
  std::string name;
  bool used = false;
};

// Reads "DIGEST  NAME" and "DIGEST *NAME" lines as sha256sum writes them
// (a leading backslash marks a name with "\\" or "\n" escapes); blank lines
// and "#" comments are skipped. False with the reason in `error`.
bool ReadManifest(const std::string& path, std::vector<ManifestLine>& lines, std::string& error);

// One way a package and its manifest disagree.
struct ManifestProblem {
  std::string kind;    // "not_listed", "digest_differs", "unknown_name", "unreadable"
  int64_t entry = -1;  // the entry's index; -1 for the package or a line
  std::string name;    // the name the manifest gives (or would give) it
  size_t line = 0;     // the manifest's line, 0 when none
  std::string sha256;  // the digest of the bytes, for digest_differs
  std::string listed;  // the manifest's digest, for digest_differs
  std::string text;    // what verify prints
};

// What did not match between the package and `lines` (each line used is
// marked).
std::vector<ManifestProblem> CheckManifest(const OpenedPackage& opened,
                                           const qv::upgradeFile::UpgradeFile& package,
                                           const PackageDigests& digests,
                                           std::vector<ManifestLine>& lines);

// A problem as values: {"problem", "entry", "name", "line", "sha256",
// "manifest_sha256", "message"} (null where it has none).
qv::tools::Json ManifestProblemJson(const ManifestProblem& p);

}  // namespace qv::udpack
