// udpack extract: copies one verified entry out, or every entry into a
// directory with a SHA256SUMS file. DEST is written the way cp writes
// (through a link, into a device node, to standard output for "-"), and
// what stands there is never replaced by another file. In the directory of
// --all nothing already there is followed or opened: each file is made new,
// and replaces what stood at its name only with --force (by a rename, which
// replaces a link rather than writing through it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/output.h"
#include "tools/udpack/package_reading.h"
#include "tools/udpack/progress.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

// After the usage lines.
const char kExtractHelp[] =
    "\n"
    "Verifies PKG, then copies entry INDEX (zero-based) to DEST. The copy is read\n"
    "from the file that was verified and its digest is checked again as it is\n"
    "copied. DEST is written the way cp writes: a new file gets mode 0755 (under\n"
    "the umask), an existing file is overwritten in place (keeping its mode and\n"
    "owner), a link is written through, a device node is written to. '-' writes\n"
    "to standard output. A directory is refused. When the copy fails (PKG changed\n"
    "in between, a read or write failed) a DEST made here is removed again; an\n"
    "existing file is reported incomplete.\n"
    "\n"
    "--all DIR writes every entry into DIR (made when missing), each named by\n"
    "its index and its entry text cut at the first NUL (\"3-fs-validator\"; the\n"
    "index alone when the text is empty), every byte of the text other than a\n"
    "letter, a digit, '.', '_', '+' or '-' written as '_' and no two dots in a\n"
    "row, so no name holds '/', '..' or a control character. Then SHA256SUMS,\n"
    "the SHA-256 of each file as written, which 'sha256sum -c SHA256SUMS' in\n"
    "DIR accepts and 'udpack verify --manifest DIR/SHA256SUMS PKG' checks.\n"
    "Nothing already in DIR is followed or written through: a name that is\n"
    "taken is refused (exit 1, before any file is written) unless --force is\n"
    "given, which replaces what stands there (a link itself, never its target;\n"
    "never a directory). Each file is written beside its name and renamed into\n"
    "place once complete.\n";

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

namespace {

// A file of the directory of --all, written under a temporary name and
// renamed into place. Returns false with the reason printed.
class DirFile {
 public:
  DirFile(int dir, std::string dirPath, std::string name)
      : dir_(dir), dirPath_(std::move(dirPath)), name_(std::move(name)) {}
  ~DirFile() {
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  }
  DirFile(const DirFile&) = delete;
  DirFile& operator=(const DirFile&) = delete;

  std::string Path() const { return dirPath_ + "/" + name_; }

  bool Open() {
    for (unsigned attempt = 0; attempt < 100 && !fd_; ++attempt) {
      temp_ = "." + name_ + ".udpack-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      fd_.Reset(::openat(dir_, temp_.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
      if (!fd_ && errno != EEXIST) break;
    }
    if (!fd_) {
      const int err = errno;
      temp_.clear();
      Failure(Path() + ": cannot create: " + std::strerror(err));
      return false;
    }
    return true;
  }
  int Fd() const { return fd_.Get(); }

  // Closes the file and renames it to its name: over what stands there only
  // when `replace`, otherwise only while the name is free.
  bool Commit(bool replace) {
    if (const int err = fd_.Close(); err != 0) {
      Failure(Path() + ": cannot write: " + std::strerror(err));
      return false;
    }
    const int rc = replace ? ::renameat(dir_, temp_.c_str(), dir_, name_.c_str())
                           : ::linkat(dir_, temp_.c_str(), dir_, name_.c_str(), 0);
    if (rc != 0) {
      const int err = errno;
      Failure(Path() + (err == EEXIST
                            ? ": exists; give --force to replace it"
                            : ": cannot be put in place: " + std::string(std::strerror(err))));
      return false;
    }
    if (!replace) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    return true;
  }

 private:
  int dir_;
  std::string dirPath_;
  std::string name_;
  std::string temp_;
  UniqueFd fd_;
};

int ExtractAll(const GlobalFlags& global, const OpenedPackage& opened, UpgradeFile& package,
               const std::string& dirPath, bool force) {
  if (::mkdir(dirPath.c_str(), 0755) != 0 && errno != EEXIST) {
    const int err = errno;
    return Failure(dirPath + ": cannot make the directory: " + std::strerror(err));
  }
  UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    return Failure(dirPath + ": cannot open the directory: " + std::strerror(err));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < package.Files().size(); ++i) {
    names.push_back(EntryFileName(i, package.Files()[i].Information().EntryText()));
  }
  names.push_back("SHA256SUMS");
  // Refused before anything is written: a taken name without --force, and
  // a directory or the package itself whatever the flags.
  struct stat pkgSt {};
  if (::fstat(opened.fd.Get(), &pkgSt) != 0) {
    const int err = errno;
    return Failure(opened.path + ": cannot examine: " + std::strerror(err));
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) return Failure(dirPath + "/" + name + ": is a directory");
    if (st.st_dev == pkgSt.st_dev && st.st_ino == pkgSt.st_ino) {
      return Failure(dirPath + "/" + name + ": is the package itself");
    }
    if (!force) return Failure(dirPath + "/" + name + ": exists; give --force to replace it");
  }

  std::string sums;
  for (size_t i = 0; i < package.Files().size(); ++i) {
    DirFile file(dir.Get(), dirPath, names[i]);
    if (!file.Open()) return kFailed;
    Progress progress(!global.quiet,
                      "udpack: extracting entry " + std::to_string(i) + " to " + file.Path(),
                      package.Files()[i].FileSize(), Progress::Counter::kRead);
    const bool copied = package.ExtractFileTo(static_cast<unsigned>(i), file.Fd(), file.Path());
    progress.Finish(copied);
    if (!copied) return Failure(opened.path + ": " + ReaderText(opened, package.ErrorMessage()));
    // The digest of what the file holds, read back from it.
    std::string hex, error;
    if (!Sha256OfRange(file.Fd(), 0, package.Files()[i].FileSize(), hex, error)) {
      return Failure(file.Path() + ": cannot be read back: " + error);
    }
    if (!file.Commit(force)) return kFailed;
    sums += hex + "  " + names[i] + "\n";
  }
  DirFile sumsFile(dir.Get(), dirPath, "SHA256SUMS");
  if (!sumsFile.Open()) return kFailed;
  for (size_t done = 0; done < sums.size();) {
    const ssize_t n = ::write(sumsFile.Fd(), sums.data() + done, sums.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      return Failure(sumsFile.Path() + ": cannot write: " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (!sumsFile.Commit(force)) return kFailed;
  return kOk;
}

}  // namespace

int ExtractCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "extract";
  std::string allDir;
  bool force = false;
  qv::tools::OptionTable table;
  using InUsage = qv::tools::OptionTable::InUsage;
  table.Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose)
      .Value("--all", "DIR", "", NonEmpty("--all", allDir), InUsage::kHidden)
      .Flag("--force", "", force, InUsage::kHidden);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack extract " + table.Usage() + " PKG INDEX DEST\n" +
                           "       udpack extract [--force] " + table.Usage() + " PKG --all DIR\n" +
                           kExtractHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (int rc = CheckArgumentCount(cmd, walk, allDir.empty() ? 3 : 1); rc >= 0) return rc;
  if (force && allDir.empty()) return UsageError(cmd, "--force goes with --all DIR");
  const std::vector<std::string>& positional = walk.arguments;
  uint32_t index = 0;
  if (allDir.empty() && !ParseNumber(positional[1], 0xFFFFFFFFu, index)) {
    return UsageError("extract", "INDEX '" + positional[1] + "' is not a number");
  }
  OpenedPackage opened;
  if (int rc = OpenPackage("extract", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;
  if (!allDir.empty()) return ExtractAll(global, opened, package, allDir, force);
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
