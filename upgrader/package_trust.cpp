#include "upgrader/package_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "upgrade_file/signature.h"
#include "utils/sha1/firmware.h"
#include "utils/upgrade_log.h"
#include "utils/version.h"

namespace qv::upgrader::utils {

namespace {

// A release name as the log shows it: printable ASCII kept, anything else
// as \xNN, so that a hostile header cannot break a record in two.
std::string Escaped(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xf];
    }
  }
  return shown;
}

// Whether root placed the downgrade allowance: the same rules as the trust
// file (a regular file of root's that nobody else may write, checked through
// the descriptor that read it), since it weakens what the device accepts.
bool DowngradeAllowed(std::string& why) {
  struct stat st {};
  if (::lstat(kAllowDowngradeFile, &st) != 0) {
    why = "without " + std::string(kAllowDowngradeFile);
    return false;
  }
  std::string contents;
  std::string reason;
  if (!qv::upgradeFile::ReadTrustFile(kAllowDowngradeFile, true, contents, reason)) {
    why = std::string(kAllowDowngradeFile) + " is " + reason + " and does not count";
    return false;
  }
  return true;
}

// The rollback rule: a signed old release with a known flaw must not replay
// for ever. A device whose version file names no release has nothing to
// compare with, but the package must still name one.
bool ReleaseAccepted(const qv::upgradeFile::UpgradeFile& package, std::string& reason) {
  const std::string& name = package.Information().ReleaseName();
  const std::string offered = Escaped(name);
  std::string line;
  const bool known = sha1::InstalledRelease(line);
  const std::string installed = Escaped(line);
  int order = 0;
  if (!Compare4PartVersions(name, name, order)) {
    reason = "the package's release name \"" + offered + "\" is not a four-part release" +
             (known ? " (installed release " + installed + ")" : std::string());
    return false;
  }
  if (!known || (Compare4PartVersions(name, line, order) && order >= 0)) return true;
  std::string why;
  if (!DowngradeAllowed(why)) {
    reason = "the package's release " + offered + " is older than the installed release " +
             installed + " (" + why + ")";
    return false;
  }
  // One allowance, one downgrade: it goes as the older package is accepted.
  static_cast<void>(::unlink(kAllowDowngradeFile));
  ::sync();
  LogToUpgradeLog("Downgrade from " + installed + " to " + offered + " allowed once by " +
                  kAllowDowngradeFile);
  return true;
}

}  // namespace

bool SignaturesRequired() {
  struct stat st {};
  return ::lstat(kTrustFile, &st) == 0;
}

bool CheckSignedPackage(qv::upgradeFile::UpgradeFile& package, std::string& signer,
                        std::string& reason) {
  std::string trust;
  if (!qv::upgradeFile::ReadTrustFile(kTrustFile, true, trust, reason)) {
    reason = "signatures are required, but the trust file is " + reason;
    return false;
  }
  if (!package.VerifySignature(trust, kTrustFile, signer)) {
    reason = package.ErrorMessage();
    return false;
  }
  return ReleaseAccepted(package, reason);
}

}  // namespace qv::upgrader::utils
