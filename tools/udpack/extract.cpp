// udpack extract: copies one verified entry out. DEST is written the way cp
// writes (through a link, into a device node, to standard output for "-"),
// and what stands there is never replaced by another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/package_reading.h"
#include "tools/udpack/progress.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

using qv::upgradeFile::UpgradeFile;
using qv::upgrader::utils::UniqueFd;

// After "usage: udpack extract OPTIONS PKG INDEX DEST".
const char kExtractHelp[] =
    "\n"
    "Verifies PKG, then copies entry INDEX (zero-based) to DEST. The copy is read\n"
    "from the file that was verified and its digest is checked again as it is\n"
    "copied. DEST is written the way cp writes: a new file gets mode 0755 (under\n"
    "the umask), an existing file is overwritten in place (keeping its mode and\n"
    "owner), a link is written through, a device node is written to. '-' writes\n"
    "to standard output. A directory is refused. When the copy fails (PKG changed\n"
    "in between, a read or write failed) a DEST made here is removed again; an\n"
    "existing file is reported incomplete.\n";

// Opens DEST for extract the way cp would: through links, into device
// nodes, an existing file overwritten in place; a directory, a dangling
// link and the package itself are refused before anything is written.
// Returns -1 when `out` is ready, otherwise the exit status after printing
// why. `created` tells whether the file was made here, `made` what it is.
int OpenDestination(const OpenedPackage& opened, const std::string& dest, UniqueFd& out,
                    bool& created, struct stat& made) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Failure(dest + ": is a directory; give the file to write");
  }
  created = false;
  out.Reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0755));
  if (out) {
    created = true;
  } else if (errno == EEXIST) {
    out.Reset(::open(dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!out && errno == ENOENT) {
      return Failure(dest + ": is a link to nothing; not writing through it");
    }
  }
  if (!out) {
    const int err = errno;
    return Failure(dest + ": cannot open for writing: " + std::strerror(err));
  }
  struct stat& outSt = made;
  struct stat pkgSt {};
  if (::fstat(out.Get(), &outSt) != 0 || ::fstat(opened.fd.Get(), &pkgSt) != 0) {
    const int err = errno;
    return Failure(dest + ": cannot examine: " + std::strerror(err));
  }
  if (outSt.st_dev == pkgSt.st_dev && outSt.st_ino == pkgSt.st_ino) {
    return Failure(dest + ": is the package itself");
  }
  // Only a regular file is cut to the new length; a device takes the bytes.
  if (S_ISREG(outSt.st_mode) && !created && ::ftruncate(out.Get(), 0) != 0) {
    const int err = errno;
    return Failure(dest + ": cannot truncate: " + std::strerror(err));
  }
  return -1;
}

}  // namespace

int ExtractCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "extract";
  qv::tools::OptionTable table;
  table.Flag("--quiet", "", global.quiet).Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help =
      "usage: udpack extract " + table.Usage() + " PKG INDEX DEST\n" + kExtractHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (int rc = CheckArgumentCount(cmd, walk, 3); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  uint32_t index = 0;
  if (!ParseNumber(positional[1], 0xFFFFFFFFu, index)) {
    return UsageError("extract", "INDEX '" + positional[1] + "' is not a number");
  }
  OpenedPackage opened;
  if (int rc = OpenPackage("extract", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;
  if (index >= package.Files().size()) {
    return Failure(opened.path + ": Invalid offset (entry " + std::to_string(index) +
                   "; the package has " + std::to_string(package.Files().size()) + " entries)");
  }

  const std::string& dest = positional[2];
  const bool toStdout = dest == "-";
  UniqueFd owned;
  bool created = false;
  struct stat made {};
  if (!toStdout) {
    if (int rc = OpenDestination(opened, dest, owned, created, made); rc >= 0) return rc;
  }
  const int out = toStdout ? STDOUT_FILENO : owned.Get();
  const std::string name = toStdout ? std::string("standard output") : dest;

  Progress progress(!global.quiet,
                    "udpack: extracting entry " + std::to_string(index) + " to " + name,
                    package.Files()[index].FileSize(), Progress::Counter::kRead);
  bool ok = package.ExtractFileTo(index, out, name);
  progress.Finish(ok);
  std::string message = ok ? std::string() : ReaderText(opened, package.ErrorMessage());
  if (ok && !toStdout) {
    if (const int err = owned.Close(); err != 0) {
      ok = false;
      message = "Error writing extraction file " + dest + ": error: " + std::strerror(err);
    }
  }
  if (ok) return kOk;
  Failure(opened.path + ": " + message);
  if (created) {
    // Only the file made here is removed, and only while it is still that file.
    struct stat now {};
    if (::lstat(dest.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino) {
      ::unlink(dest.c_str());
    }
  } else if (!toStdout) {
    Failure(dest + ": incomplete: the copy stopped part-way");
  }
  return kFailed;
}

}  // namespace qv::udpack
