#pragma once
// Recognition of the installed firmware release, so that an upgrade starts
// only from a release it was made for. Both checks look at /usr/bin/vek by
// its SHA-1 digest; the 19xx check first trusts /etc/qv_version when that
// names a release of the 1.9 branch from 1.9.5.0 on. The expected digests
// come from the release digest list chosen at build time.
#include <ostream>
#include <string>

namespace qv::upgrader::utils::sha1 {

// Always returns true and always sets `isRelease1889`: true exactly when the
// digest of /usr/bin/vek is one of the two 1.8.8.9 digests (an unreadable
// file gives an empty digest, which matches none, and one upgrade-log line).
bool ValidateVEKV1889Version(bool& isRelease1889);

// Always returns true and always sets `isRelease19xx`: true when a line of
// /etc/qv_version, read up to the first empty line, is a version of the 1.9
// branch at or above 1.9.5.0; otherwise true exactly when the digest of
// /usr/bin/vek is one of the seven 19xx digests. Prints "Found version file",
// "Line: ..." per line read and "Checking Hash Files" on standard output.
bool ValidateVEKV19xxVersion(bool& isRelease19xx);

// The version-file scan of ValidateVEKV19xxVersion over the file's text:
// lines are read up to the first empty one, each printed as "Line: ..." to
// `out`, and the scan stops at the first version of the 1.9 branch at or above
// 1.9.5.0. True when such a line was found.
[[nodiscard]] bool VersionTextNames19xxRelease(const std::string& text, std::ostream& out);

// The installed release that a version file's text names: of the lines the
// scan above reads (up to the first empty one), the newest that is a
// four-part version, whatever its branch. False, `release` untouched, when
// none is.
[[nodiscard]] bool VersionTextInstalledRelease(const std::string& text, std::string& release);

// VersionTextInstalledRelease over /etc/qv_version. False when the file is
// missing, unreadable or names no release.
[[nodiscard]] bool InstalledRelease(std::string& release);

}  // namespace qv::upgrader::utils::sha1
