#pragma once
// Reading a package on the workstation: the commands that read one (info,
// verify, extract, sign) open it here and verify it with the device's own
// reader (UpgradeFile), so a package that passes here passes on the router.
//
// Packages are read only when they are regular files: a FIFO would block
// the reader forever.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/udpack/options.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

// A package opened for reading: the descriptor pins the file that was
// checked, and the reader opens that same file through /proc/self/fd, so a
// name swapped for a FIFO or another file after the check changes nothing.
struct OpenedPackage {
  std::string path;  // as the user gave it
  qv::upgrader::utils::UniqueFd fd;
  uint64_t length = 0;
  std::string readerPath;  // what the reader opens
};

// Opens `path` for reading without blocking (a FIFO would wait for a
// writer) and accepts only a regular file, `what` naming it in the message
// ("a package"). Returns -1 when opened, with its length, otherwise the exit
// status after printing why.
int OpenRegularInput(const std::string& cmd, const std::string& path, const char* what,
                     qv::upgrader::utils::UniqueFd& fd, uint64_t& length);

// OpenRegularInput for a package, ready for the reader.
int OpenPackage(const std::string& cmd, const std::string& path, OpenedPackage& package);

// The reader's text with its name for the package replaced by the user's.
std::string ReaderText(const OpenedPackage& opened, std::string text);

// Where the reader stopped in a package that failed to parse: the entry it
// was reading (-1 for the package header) and the offset of its header.
struct Stop {
  long long entry = -1;
  uint64_t offset = 0;
};
Stop WhereParseStopped(const qv::upgradeFile::UpgradeFile& package);
std::string StopText(const Stop& stop, uint64_t length);

// The reader's failure text, with the header record's own reason for a
// header that failed.
std::string ParseFailureText(const OpenedPackage& opened,
                             const qv::upgradeFile::UpgradeFile& package);

// Runs the device's verification, with a progress line unless --quiet.
// `quietFailure` leaves the failure to the caller; otherwise the reader's
// text and where it stopped are printed.
bool Verify(const GlobalFlags& global, const OpenedPackage& opened,
            qv::upgradeFile::UpgradeFile& package, bool quietFailure = false);

// Where a verified package ends: the reader reads no further.
uint64_t PackageEnd(const qv::upgradeFile::UpgradeFile& package);

// The SHA-256, in lower-case hexadecimal, of `length` bytes of `fd` from
// `offset` (read with pread, so the descriptor's position is left alone).
// False with "REASON" in `error` when they cannot all be read.
bool Sha256OfRange(int fd, uint64_t offset, uint64_t length, std::string& hex, std::string& error);

// The SHA-256 of every entry's bytes (what sha256sum prints for the
// extracted entry) and of the whole file (what sha256sum prints for the
// package), read from the verified file.
struct PackageDigests {
  std::vector<std::string> entries;
  std::string file;
};
bool DigestPackage(const OpenedPackage& opened, const qv::upgradeFile::UpgradeFile& package,
                   PackageDigests& digests, std::string& error);

}  // namespace qv::udpack
