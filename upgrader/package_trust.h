#pragma once
// What a device that holds a trust file demands of a package beyond its
// digests: a signature under one of its anchors that the signing policy
// accepts, and a release no older than the installed one.
#include <string>

#include "upgrade_file/upgrade_file.h"

namespace qv::upgrader::utils {

// Certificates (and revocation lists) of the makers whose packages this
// device installs. Anything at the name means signatures are required.
inline constexpr const char* kTrustFile = "/etc/qv_upgrade_trust.pem";
// Placed by an operator who must go back to an older release: it lets one
// older package in and is removed when the run accepts it.
inline constexpr const char* kAllowDowngradeFile = "/etc/qv_upgrade_allow_downgrade";

// Whether the device requires signed packages: anything at the trust file's
// name, even a broken link or a file it must refuse, so that a damaged trust
// file never lets unsigned code through.
[[nodiscard]] bool SignaturesRequired();

// For a device that requires signatures, after `package` was parsed with
// strong digests: reads the trust file (root's regular file, nobody else may
// write it, at most kMaxTrustFileSize bytes), checks the package's signature
// against it and then the package's release name against the installed
// release (/etc/qv_version). An older release passes only with the
// downgrade allowance, which is then consumed, with a record saying so.
// Returns true with the signer's subject in `signer`; false with the reason
// the run logs after "Unable to verify package signature: ".
[[nodiscard]] bool CheckSignedPackage(qv::upgradeFile::UpgradeFile& package, std::string& signer,
                                      std::string& reason);

}  // namespace qv::upgrader::utils
