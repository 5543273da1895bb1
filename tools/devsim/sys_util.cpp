/*
 * Wraps file, process and signal calls so that each failure with a reason becomes one line of text
 * built from errno. Descriptors live in UniqueFd, so an early return closes them, while written
 * files end in SetModeAndClose, where a late write error can still be reported. RunProgram keeps
 * parent and child in step over a pipe and a wait. StopSignals alone holds state between calls:
 * the handlers it replaced.
 */
#include "tools/devsim/sys_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/unique_fd.h"

namespace qv::devsim {

bool ParseUnsignedDecimal(const std::string& text, uint64_t& value) {
  // strtoull would skip leading blanks and take a sign, turning "-1" into 18446744073709551615, so
  // anything but digits is refused first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // Cleared because strtoull sets errno on overflow but leaves an older value alone on success.
  // 18446744073709551616 is one too large, gives ERANGE and leaves `value` unchanged.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  value = v;
  return true;
}

using qv::upgrader::utils::ReadAll;
using qv::upgrader::utils::ReadExactlyAt;
using qv::upgrader::utils::UniqueFd;
using qv::upgrader::utils::WriteAll;
using qv::upgrader::utils::WriteAllAt;

std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // For "a\n" the first piece moves `start` to 2, the size, and the loop ends without an empty
  // last piece. An empty text gives no pieces.
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string ErrnoText(const std::string& text, int err) { return text + ": " + std::strerror(err); }

std::string SignalName(int signo) {
  const char* abbrev = sigabbrev_np(signo);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signo);
}

namespace {

// The end of writing a new file: its mode, then the close, whose failure is
// a failed write (the data may not have reached the disk).
bool SetModeAndClose(UniqueFd& fd, const std::string& path, mode_t mode, std::string& error) {
  // The mode passed to open is cut by the umask and ignored for an existing file; fchmod sets it
  // exactly.
  if (::fchmod(fd.Get(), mode) != 0) {
    error = ErrnoText("cannot set the mode of " + path, errno);
    return false;
  }
  if (int err = fd.Close(); err != 0) {
    error = ErrnoText("cannot write " + path, err);
    return false;
  }
  return true;
}

}  // namespace

bool MakeDirs(const std::string& path, mode_t mode, std::string& error) {
  if (path.empty()) return true;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then npos, for which
    // substr yields the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      struct stat st {};
      // EEXIST also comes back for a plain file. stat follows links, so a link to a directory
      // passes, and anything else is reported as ENOTDIR.
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = ErrnoText("cannot create directory " + prefix, err == EEXIST ? ENOTDIR : err);
        return false;
      }
    }
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode,
               std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // link's target is not overwritten.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    error = ErrnoText("cannot create " + path, errno);
    return false;
  }
  if (!WriteAll(fd.Get(), content.data(), content.size())) {
    error = ErrnoText("cannot write " + path, errno);
    return false;
  }
  return SetModeAndClose(fd, path, mode, error);
}

bool ReadFile(const std::string& path, std::string& content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Read into a local string first, so a failure halfway leaves the caller's `content` as it was.
  std::string out;
  if (!ReadAll(fd.Get(), out)) return false;
  content.swap(out);
  return true;
}

bool Touch(const std::string& path, mode_t mode, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!fd) {
    error = ErrnoText("cannot create " + path, errno);
    return false;
  }
  return true;
}

bool CopyFileSparse(const std::string& from, const std::string& to, std::string& error) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    error = ErrnoText("cannot open " + from, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "cannot copy " + from + ": not a regular file";
    return false;
  }
  ::unlink(to.c_str());
  // The unlink above makes this a new file, so other hard links to the old one, or the target of a
  // link at `to`, keep their content.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) {
    error = ErrnoText("cannot create " + to, errno);
    return false;
  }
  // Setting the full size first turns everything not written later into a hole, including one at
  // the very end.
  if (::ftruncate(out.Get(), st.st_size) != 0) {
    error = ErrnoText("cannot size " + to, errno);
    return false;
  }
  // Copy only the data extents; holes stay holes, which keeps a mostly
  // empty flash image cheap to copy.
  off_t pos = 0;
  std::vector<char> buf(1 << 20);
  while (pos < st.st_size) {
    off_t data = ::lseek(in.Get(), pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = pos;                 // no SEEK_DATA: copy everything
    }
    // The end of the file counts as a hole, so the last extent ends at st_size; the same value
    // serves where SEEK_HOLE is not supported.
    off_t hole = ::lseek(in.Get(), data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (off_t at = data; at < hole;) {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
      // A file that ends early (shrunk while copied) fails with EIO.
      if (!ReadExactlyAt(in.Get(), buf.data(), want, static_cast<uint64_t>(at))) {
        error = ErrnoText("cannot read " + from, errno);
        return false;
      }
      if (!WriteAllAt(out.Get(), buf.data(), want, static_cast<uint64_t>(at))) {
        error = ErrnoText("cannot write " + to, errno);
        return false;
      }
      at += static_cast<off_t>(want);
    }
    pos = hole;
  }
  return SetModeAndClose(out, to, st.st_mode & 07777, error);
}

bool RunProgram(const std::vector<std::string>& argv, std::string* output, std::string& error) {
  if (argv.empty()) {
    error = "no program to run";
    return false;
  }
  int pipefd[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    error = ErrnoText("cannot make a pipe", errno);
    return false;
  }
  UniqueFd readEnd(pipefd[0]);
  UniqueFd writeEnd(pipefd[1]);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the exec; execvp only wants them
  // without const.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    error = ErrnoText("cannot fork for " + argv[0], errno);
    return false;
  }
  if (pid == 0) {
    ::dup2(output != nullptr ? writeEnd.Get() : 2, 1);
    // System tools live in sbin directories that a user's PATH may lack.
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // The user's directories come first, so a program found there wins over one of the same name
    // in the system directories.
    if (const char* p = std::getenv("PATH"); p != nullptr && *p != '\0')
      path = std::string(p) + ":" + path;
    ::setenv("PATH", path.c_str(), 1);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "devsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  // While the parent holds its own write end, the pipe never reports its end and ReadAll below
  // would not return.
  writeEnd.Reset();
  // Drained before the wait, because a child that fills the pipe blocks until somebody reads.
  if (output != nullptr) {
    output->clear();
    // A read error ends the output as its end would: the exit status decides.
    static_cast<void>(ReadAll(readEnd.Get(), *output));
  }
  int status = 0;
  // A handler installed without SA_RESTART interrupts the wait; trying again keeps the child from
  // being left unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = ErrnoText("cannot wait for " + argv[0], errno);
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A program that could not be started also ends up here, with the child's exit status 127.
    error = argv[0] + (WIFEXITED(status)
                           ? " failed with exit status " + std::to_string(WEXITSTATUS(status))
                           : " was killed by signal " + std::to_string(WTERMSIG(status)));
    return false;
  }
  return true;
}

namespace {
// Returning zero keeps the walk going, so one entry that cannot be removed does not save the rest.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}
}  // namespace

// FTW_DEPTH visits a directory after its content, when it can be removed; FTW_PHYS removes links
// themselves instead of following them.
void RemoveTreeOnOneFs(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

StopSignals::StopSignals(void (*handler)(int)) {
  struct sigaction stop {};
  stop.sa_handler = handler;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGINT, &stop, &oldInt_);
  ::sigaction(SIGTERM, &stop, &oldTerm_);
}

void StopSignals::Restore() {
  // Makes a second call do nothing, so the destructor after an explicit Restore does not overwrite
  // handlers installed in between.
  if (!caught_) return;
  caught_ = false;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
}

}  // namespace qv::devsim
