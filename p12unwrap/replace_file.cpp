#include "p12unwrap/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::p12unwrap {
namespace {

std::string Reason(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Twelve random hexadecimal digits. The name only has to be unlikely to be
// taken: the file is created exclusively, and a taken name means another try.
std::string RandomSuffix(unsigned attempt) {
  unsigned long long value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    value = (static_cast<unsigned long long>(getpid()) << 16) + attempt;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%012llx", value & 0xffffffffffffULL);
  return text;
}

}  // namespace

ReplacementFile::~ReplacementFile() {
  fd_.Reset();
  const int saved = errno;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  errno = saved;
}

bool ReplacementFile::Create(const std::string& path, mode_t mode, std::string& reason) {
  path_ = path;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name, short enough for any file system whatever `base` is.
  const std::string stem = directory + (directory == "." ? "/." : ".") + base.substr(0, 200) + ".";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = stem + RandomSuffix(attempt);
    fd_.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd_) {
      temp_ = temp;
      return true;
    }
    if (errno != EEXIST) break;
  }
  reason = Reason("cannot create a new file in its directory", errno);
  return false;
}

bool ReplacementFile::SetMode(mode_t mode, std::string& reason) {
  if (::fchmod(fd_.Get(), mode) == 0) return true;
  reason = Reason("chmod", errno);
  return false;
}

void ReplacementFile::TryOwner(uid_t uid, gid_t gid) {
  if (uid == geteuid() && gid == getegid()) return;
  // A failure leaves the file the caller's; see the header.
  static_cast<void>(::fchown(fd_.Get(), uid, gid));
}

bool ReplacementFile::Write(const void* data, size_t size, std::string& reason) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_.Get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = Reason("write", n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReplacementFile::Commit(std::string& reason) {
  // On flash a rename can reach storage before the data; without the sync a
  // power cut could leave an empty file under the name. The sync also
  // reports write errors that a file system defers.
  if (::fsync(fd_.Get()) != 0) {
    reason = Reason("sync", errno);
    return false;
  }
  if (const int error = fd_.Close(); error != 0) {
    reason = Reason("close", error);
    return false;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    reason = Reason("cannot put the new file in its place", errno);
    return false;
  }
  temp_.clear();
  return true;
}

}  // namespace qv::p12unwrap
