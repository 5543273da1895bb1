/*
 * Gives the fuzz targets their file access, digests and expected values, with CheckFailed as the
 * single exit for whatever goes wrong after the scratch directory exists. A target asks
 * ScratchPath for a name, fills that file with WriteScratch, lets the tested code work on it and
 * compares through ReadScratch. The directory and its table of names are the only state kept from
 * one input to the next. Md5, BigEndian32 and SplitLines depend on their arguments alone.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "utils/owner.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::fuzz {

namespace {

// Installed before any target runs: records of the package reader go
// nowhere instead of into the host's /tmp/upgrade_log.
const bool kSinkInstalled = [] {
  qv::upgrader::utils::SetUpgradeLogSink([](const std::string&) {});
  return true;
}();

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv-fuzz-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy;
    // pattern itself stays intact for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      std::fprintf(stderr, "fuzz: cannot make a scratch directory from %s: %s\n", pattern.c_str(),
                   std::strerror(errno));
      std::abort();
    }
    path_ = buffer.data();
  }
  // rmdir removes only an empty directory, so the files go first.
  ~ScratchDir() {
    for (const std::string& name : names_) ::unlink((path_ + "/" + name).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& Path(const std::string& name) {
    auto it = paths_.find(name);
    // Each distinct name is recorded once. Map nodes do not move on insertion, so a reference
    // returned earlier stays valid when further names are added.
    if (it == paths_.end()) {
      names_.push_back(name);
      it = paths_.emplace(name, path_ + "/" + name).first;
    }
    return it->second;
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> paths_;
};

}  // namespace

void CheckFailed(const char* what, const char* file, int line) {
  static_cast<void>(kSinkInstalled);
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

const std::string& ScratchPath(const std::string& name) {
  // Built on the first call, so a target that uses no files creates no directory.
  static ScratchDir dir;
  return dir.Path(name);
}

void WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  // O_TRUNC keeps the tail of a longer previous input out of a shorter one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) CheckFailed("the scratch file opens", __FILE__, __LINE__);
  if (!qv::upgrader::utils::WriteAll(fd, data, size)) {
    CheckFailed("the scratch file is written", __FILE__, __LINE__);
  }
  ::close(fd);
}

std::string ReadScratch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) CheckFailed("the scratch file reopens", __FILE__, __LINE__);
  std::string content;
  if (!qv::upgrader::utils::ReadAll(fd, content)) {
    CheckFailed("the scratch file is read", __FILE__, __LINE__);
  }
  ::close(fd);
  return content;
}

std::string Md5(const std::vector<std::pair<const uint8_t*, size_t>>& parts) {
  qv::upgrader::utils::Owner<EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  for (const auto& part : parts) {
    // Once a step fails, ok short-circuits the remaining ones, a null context included, and the
    // single check below reports it.
    ok = ok && EVP_DigestUpdate(ctx.get(), part.first, part.second) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == 16;
  if (!ok) CheckFailed("MD5 is available", __FILE__, __LINE__);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

uint32_t BigEndian32(const uint8_t* bytes) {
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int. Bytes
  // 55 DE AD BE give 0x55DEADBE.
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// For "a\r\n\nb" the lines are "a", "" and "b" with terminated 2: the CR LF counts as one end, the
// second LF ends an empty line.
Lines SplitLines(const std::string& text) {
  Lines result;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && text[pos] == '\0') ++pos;
    if (pos >= text.size()) break;
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      result.lines.push_back(text.substr(pos));
      break;
    }
    result.lines.push_back(text.substr(pos, end - pos));
    ++result.terminated;
    pos = end + 1;
    // The other character of a CR LF or LF CR pair belongs to the same end.
    if (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n') && text[pos] != text[end]) {
      ++pos;
    }
  }
  return result;
}

}  // namespace qv::fuzz
