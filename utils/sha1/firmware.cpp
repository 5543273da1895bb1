#include "utils/sha1/firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "utils/file_helpers.h"
#include "utils/sha1/sha1.h"
#include "utils/unique_fd.h"
#include "utils/version.h"

namespace qv::upgrader::utils::sha1 {

namespace {

// kRelease1889Digests and kRelease19xxDigests, from the release digest list.
#include "firmware_digests.inc"

constexpr const char* kProgramPath = "/usr/bin/vek";
constexpr const char* kVersionPath = "/etc/qv_version";
// The lowest 1.9 release whose version file the check believes.
constexpr const char* kFirst19xxVersionRelease = "1.9.5.0";

template <size_t N>
bool DigestListed(const std::string& digest, const char* const (&list)[N]) {
  for (const char* expected : list) {
    if (digest == expected) return true;
  }
  return false;
}

std::string ProgramDigest() {
  // An unreadable program logs its own line and leaves the digest empty,
  // which no list entry equals.
  std::string digest;
  static_cast<void>(GenerateSHA1HashFromFile(kProgramPath, digest));
  return digest;
}

// The version file's text. Read through a close-on-exec descriptor (a file
// stream would not be), so no command started later can inherit it. False
// when the file cannot be opened or read.
bool ReadVersionFile(std::string& text) {
  UniqueFd fd(::open(kVersionPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string content;
  if (!ReadAll(fd.Get(), content)) return false;
  text = std::move(content);
  return true;
}

}  // namespace

bool VersionTextNames19xxRelease(const std::string& text, std::ostream& out) {
  std::istringstream versionFile(text);
  std::string line;
  while (read_line_until_eof(versionFile, line) && !line.empty()) {
    out << "Line: " << line << std::endl;
    bool inBranch = false;
    if (IsUpgradeInMajorBranch(line, kFirst19xxVersionRelease, inBranch) && inBranch) return true;
  }
  return false;
}

bool ValidateVEKV1889Version(bool& isRelease1889) {
  isRelease1889 = DigestListed(ProgramDigest(), kRelease1889Digests);
  return true;
}

bool ValidateVEKV19xxVersion(bool& isRelease19xx) {
  if (FileExists(kVersionPath)) {
    std::string text;
    if (ReadVersionFile(text)) {
      std::cout << "Found version file" << std::endl;
      if (VersionTextNames19xxRelease(text, std::cout)) {
        isRelease19xx = true;
        return true;
      }
    }
  }
  std::cout << "Checking Hash Files" << std::endl;
  isRelease19xx = DigestListed(ProgramDigest(), kRelease19xxDigests);
  return true;
}

bool VersionTextInstalledRelease(const std::string& text, std::string& release) {
  std::istringstream versionFile(text);
  std::string line;
  std::string newest;
  while (read_line_until_eof(versionFile, line) && !line.empty()) {
    int order = 0;
    if (!Compare4PartVersions(line, line, order)) continue;
    if (newest.empty() || (Compare4PartVersions(line, newest, order) && order > 0)) newest = line;
  }
  if (newest.empty()) return false;
  release = newest;
  return true;
}

bool InstalledRelease(std::string& release) {
  std::string text;
  return ReadVersionFile(text) && VersionTextInstalledRelease(text, release);
}

}  // namespace qv::upgrader::utils::sha1
