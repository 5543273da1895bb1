/*
 * Computes SHA-1 digests through OpenSSL's EVP interface and compares a file's digest with an
 * expected one. The file and buffer functions both take a context from StartSha1, feed it piece by
 * piece and end with FinishHex, which finalizes the context, so each digest needs a new one. The
 * context's owner frees it on every return path.
 */
#include "utils/sha1/sha1.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "utils/owner.h"
#include "utils/read_block.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils::sha1 {

namespace {

// Pieces in which a buffer in memory is fed to the digest. No system call is
// made per piece, so their size costs next to nothing.
constexpr unsigned kChunk = 1024;

Owner<EVP_MD_CTX_free> StartSha1() {
  Owner<EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // A context that cannot be initialised is dropped, so callers need only one null test for both
  // failures.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ctx.reset();
  return ctx;
}

bool FinishHex(EVP_MD_CTX* ctx, std::string& hexDigest) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
  std::string hex;
  hex.reserve(length * 2);
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  hexDigest = hex;
  return true;
}

}  // namespace

bool GenerateSHA1HashFromFile(const std::string& path, std::string& hexDigest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved first, because building the message may allocate and change errno.
    const int err = errno;
    LogToUpgradeLog("Unable to open \"" + path + "\": Error " + std::to_string(err));
    return false;
  }
  Owner<EVP_MD_CTX_free> ctx = StartSha1();
  if (!ctx) return false;
  const std::unique_ptr<unsigned char[]> buffer = NewReadBlock();
  if (!buffer) return false;
  // A block that is not full ends the loop: 150000 bytes arrive as 65536, 65536 and 18928. A file
  // of exactly 65536 bytes takes a second read that yields 0.
  for (size_t got = kReadBlockSize; got == kReadBlockSize;) {
    if (!ReadFull(fd.Get(), buffer.get(), kReadBlockSize, got)) return false;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), got) != 1) return false;
  }
  fd.Close();
  return FinishHex(ctx.get(), hexDigest);
}

bool GenerateSHA1HashFromBuffer(unsigned char const* data, unsigned int length,
                                std::string& hexDigest) {
  Owner<EVP_MD_CTX_free> ctx = StartSha1();
  if (!ctx) return false;
  for (unsigned int done = 0; done < length;) {
    // Bounded by what is left, so 2500 bytes go in as 1024, 1024 and 452.
    const unsigned int piece = std::min(kChunk, length - done);
    EVP_DigestUpdate(ctx.get(), data + done, piece);
    done += piece;
  }
  return FinishHex(ctx.get(), hexDigest);
}

bool VerifyFileHash(const std::string& path, const std::string& expectedHex, bool logFailures) {
  std::string local;
  // A failed open is logged by the callee even when logFailures is false.
  if (!GenerateSHA1HashFromFile(path, local)) {
    if (logFailures) LogToUpgradeLog("Unable to generate hash for " + path);
    return false;
  }
  if (expectedHex == local) return true;
  if (logFailures) {
    LogToUpgradeLog("Hash mismatch for " + path);
    LogToUpgradeLog("  Expected: " + expectedHex);
    LogToUpgradeLog("  Local: " + local);
  }
  return false;
}

}  // namespace qv::upgrader::utils::sha1
