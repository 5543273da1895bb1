#pragma once
// A file replaced only by a complete new one: the data goes to a new file
// created beside the name (same directory, so the rename cannot cross file
// systems), which is flushed to storage and then renamed over the name. On
// flash a rename can reach storage before the data; without the flush a power
// cut could leave an empty file under the name. Readers see the old file or
// the whole new one, never a part.
//
// What may stand at the name differs by caller, so it is the policy's: a
// symbolic link (replaced itself, followed to the file it names, or refused),
// a file with more names than this one (split: the name gets the new file,
// the other names keep the old one), anything that is not a regular file, or
// nothing yet. A refused name is left untouched and nothing is created.
//
// Header only: the certificate tool uses it without linking the upgrader's
// libraries.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

struct ReplacePolicy {
  enum class Link {
    kReplaceLink,    // the link itself gives way to the new file
    kReplaceTarget,  // the file it names is replaced and the link stays
    kRefuse,
  };
  Link link = Link::kRefuse;
  // A regular file with more than one name: this name gets the new file.
  bool replaceHardLinked = false;
  // A FIFO, a device node, a socket. A directory is never replaced: it is
  // refused where the policy has the name examined, and the rename fails
  // where it does not (a policy that replaces whatever stands there).
  bool replaceOther = false;
  bool createMissing = true;
  // The new file takes the owner and the permission bits of the file it
  // replaces; a failure to give it the owner fails the replacement.
  bool keepOwner = false;
  bool keepMode = false;
  // Permission bits of the new file as the umask leaves them (before
  // keepMode applies).
  mode_t newMode = 0600;
  // Null: a hidden random name beside the name, created exclusively. Else
  // the one name `path` + suffix, so a replacement cut short by a reset
  // leaves at most that file, which the next replacement of the same name
  // clears first.
  const char* fixedSuffix = nullptr;
};

// One replacement of the file at a name. Every operation returns false on
// failure; Failed() then says at which step and Error() holds the errno (0
// for a refusal of what stands at the name). After a failure only the
// destructor is meaningful. Until Commit succeeds the new file is removed
// again when the object goes away, so no failure leaves it behind.
class FileReplacement {
 public:
  enum class Step {
    kNone,
    kExamine,       // what stands at the name cannot be examined
    kResolve,       // a link to follow cannot be resolved
    kLink,          // refused: a symbolic link
    kDanglingLink,  // refused: a link to follow names nothing
    kHardLinked,    // refused: a file with more than one name
    kNotRegular,    // refused: not a regular file (a directory, a FIFO, ...)
    kMissing,       // refused: nothing at the name
    kCreate,
    kOwner,
    kMode,
    kWrite,
    kSync,
    kClose,
    kRename,
  };

  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() {
    fd_.Reset();
    const int saved = errno;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    errno = saved;
  }

  // Examines what stands at `path` as `policy` says and creates the new file
  // beside what is to be replaced.
  [[nodiscard]] bool Begin(const std::string& path, const ReplacePolicy& policy) {
    target_ = path;
    if (NeedsExamination(policy) && !Examine(path, policy)) return false;
    if (!CreateBeside(policy)) return false;
    if (existed_ && policy.keepOwner && !SetOwner(existing_.st_uid, existing_.st_gid)) {
      return false;
    }
    return !(existed_ && policy.keepMode && !SetMode(existing_.st_mode & 07777));
  }

  // The new file, open for reading and writing, for callers that write it
  // themselves (positioned writes, inode flags) or read back what they
  // wrote.
  int Fd() const { return fd_.Get(); }
  // The path renamed over: the name, or the file a followed link names.
  const std::string& Target() const { return target_; }
  // Whether the policy had the name examined and something stood there, and
  // its status (of the file a followed link names).
  bool Existed() const { return existed_; }
  const struct stat& Existing() const { return existing_; }

  // Gives the file to `uid`:`gid` (nothing to do when it has them).
  [[nodiscard]] bool SetOwner(uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return Fail(Step::kOwner, errno);
    if (st.st_uid == uid && st.st_gid == gid) return true;
    return ::fchown(fd_.Get(), uid, gid) == 0 || Fail(Step::kOwner, errno);
  }
  // Sets the permission bits to exactly `mode`. After SetOwner: a change of
  // owner may clear set-id bits.
  [[nodiscard]] bool SetMode(mode_t mode) {
    return ::fchmod(fd_.Get(), mode) == 0 || Fail(Step::kMode, errno);
  }
  // Appends all `size` bytes.
  [[nodiscard]] bool Write(const void* data, size_t size) {
    return WriteAll(fd_.Get(), data, size) || Fail(Step::kWrite, errno);
  }

  // Flushes the data to storage (which also reports write errors a file
  // system defers), closes the file, renames it over the target and flushes
  // the directory so that the new name is on storage too.
  [[nodiscard]] bool Commit() {
    if (::fsync(fd_.Get()) != 0) return Fail(Step::kSync, errno);
    if (const int error = fd_.Close(); error != 0) return Fail(Step::kClose, error);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Fail(Step::kRename, errno);
    temp_.clear();
    // The file is in place whatever this says; some file systems cannot
    // flush a directory at all.
    const UniqueFd directory(::open(Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) static_cast<void>(::fsync(directory.Get()));
    return true;
  }

  Step Failed() const { return step_; }
  int Error() const { return error_; }

 private:
  static bool NeedsExamination(const ReplacePolicy& policy) {
    return policy.link != ReplacePolicy::Link::kReplaceLink || !policy.replaceHardLinked ||
           !policy.replaceOther || !policy.createMissing || policy.keepOwner || policy.keepMode;
  }

  bool Fail(Step step, int error) {
    step_ = step;
    error_ = error;
    return false;
  }

  bool Examine(const std::string& path, const ReplacePolicy& policy) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(Step::kExamine, errno);
      return policy.createMissing || Fail(Step::kMissing, 0);
    }
    if (S_ISLNK(st.st_mode)) {
      switch (policy.link) {
        case ReplacePolicy::Link::kRefuse:
          return Fail(Step::kLink, 0);
        case ReplacePolicy::Link::kReplaceLink:
          return true;
        case ReplacePolicy::Link::kReplaceTarget:
          break;
      }
      if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Fail(Step::kDanglingLink, 0) : Fail(Step::kExamine, errno);
      }
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return Fail(Step::kResolve, errno);
      target_ = resolved;
      std::free(resolved);
    }
    if (!S_ISREG(st.st_mode)) {
      if (!policy.replaceOther || S_ISDIR(st.st_mode)) return Fail(Step::kNotRegular, 0);
    } else if (st.st_nlink > 1 && !policy.replaceHardLinked) {
      return Fail(Step::kHardLinked, 0);
    }
    existed_ = true;
    existing_ = st;
    return true;
  }

  std::string Directory() const {
    const size_t slash = target_.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : target_.substr(0, slash);
  }

  bool CreateBeside(const ReplacePolicy& policy) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (policy.fixedSuffix != nullptr) {
      // Whatever bears the name (a leftover, a link, a planted file) goes
      // first; the exclusive create never follows a link that reappears.
      const std::string temp = target_ + policy.fixedSuffix;
      static_cast<void>(::unlink(temp.c_str()));
      fd_.Reset(::open(temp.c_str(), kFlags, policy.newMode));
      if (!fd_) return Fail(Step::kCreate, errno);
      temp_ = temp;
      return true;
    }
    const size_t slash = target_.rfind('/');
    const std::string directory = slash == std::string::npos ? "./" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // A hidden name, short enough for any file system whatever `base` is.
    const std::string stem = directory + "." + base.substr(0, 200) + ".";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = stem + RandomSuffix(attempt);
      fd_.Reset(::open(temp.c_str(), kFlags, policy.newMode));
      if (fd_) {
        temp_ = temp;
        return true;
      }
      if (errno != EEXIST) break;
    }
    return Fail(Step::kCreate, errno);
  }

  // Twelve hexadecimal digits. The name only has to be unlikely to be
  // taken: the file is created exclusively, and a taken name means another
  // try.
  static std::string RandomSuffix(unsigned attempt) {
    unsigned long long value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      value = (static_cast<unsigned long long>(::getpid()) << 24) ^
              static_cast<unsigned long long>(std::time(nullptr)) ^ attempt;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%012llx", value & 0xffffffffffffULL);
    return text;
  }

  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool existed_ = false;
  struct stat existing_ {};
  Step step_ = Step::kNone;
  int error_ = 0;
};

}  // namespace qv::upgrader::utils
