#pragma once
// The package bytes a signature covers, written to a file of their own:
// what sign, sign --export-content and attach share. The copy is read back
// and verified again, so only verified bytes are ever written out or signed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/udpack/package_reading.h"
#include "upgrade_file/upgrade_file.h"

namespace qv::udpack {

// What follows the copied package in OUT: made from OUT's new file (`fd`,
// whose first `end` bytes are the package) and the copy as the reader
// verified it (with its content digest), into `block`; or fails with `error`.
using AppendAfterPackage =
    std::function<bool(int fd, uint64_t end, const qv::upgradeFile::UpgradeFile& copy,
                       std::vector<unsigned char>& block, std::string& error)>;

// Writes every byte of the verified `package` (opened as `opened`) from its
// header to the end of its last entry to `output`, beside it and renamed
// over it when complete (WriteFileBeside), then what `append` adds (none
// when empty). The copy must verify again as the same package, digest for
// digest: a PKG changed in between fails with "changed while ..." and
// nothing is written. `length` gets OUT's length. False with `error`.
[[nodiscard]] bool WriteVerifiedPackage(const OpenedPackage& opened,
                                        const qv::upgradeFile::UpgradeFile& package,
                                        const std::string& output, const AppendAfterPackage& append,
                                        uint64_t& length, std::string& error);

// What sign and attach run once their inputs are checked: opens PKG
// (`path`), verifies it, writes it to `output` followed by what `append`
// makes (WriteVerifiedPackage) and prints the device's warnings for OUT.
// Returns the exit status.
int WriteSignedPackage(const std::string& cmd, const GlobalFlags& global, const std::string& path,
                       const std::string& output, const AppendAfterPackage& append);

}  // namespace qv::udpack
