#pragma once
// MD5 (RFC 1321) through OpenSSL's EVP digest interface, for the package
// header and entry digests. Not a security measure: the digests only catch
// damaged or cut packages. SHA-256 for what signatures cover.
#include <openssl/evp.h>

#include <cstddef>

#include "upgrade_file/layout.h"
#include "utils/owner.h"

namespace qv::upgradeFile {

// A streaming digest through OpenSSL's EVP interface.
class Digest {
 public:
  // Starts a computation; a failure to start (the algorithm missing from the
  // crypto library's configuration) makes Finish() fail.
  explicit Digest(const EVP_MD* md);
  // Feeds `length` bytes. False once anything has failed.
  bool Update(const void* data, size_t length);
  // Writes the digest (Size() bytes). False, with `digest` untouched, when the
  // computation could not be carried out; the object is spent either way.
  [[nodiscard]] bool Finish(unsigned char* digest);
  size_t Size() const { return size_; }

 private:
  upgrader::utils::Owner<EVP_MD_CTX_free> ctx_;
  size_t size_;
  bool ok_ = false;
};

// The package header and entry digests (16 bytes).
class Md5 : public Digest {
 public:
  Md5() : Digest(EVP_md5()) {}
};

// What signatures cover, and what extraction re-checks on a package whose
// signature is checked: unlike MD5, no one can make two contents that share it.
class Sha256 : public Digest {
 public:
  Sha256() : Digest(EVP_sha256()) {}
};

// One-shot digest of `length` bytes into `digest` (16 bytes). False, with
// `digest` untouched, when MD5 is unavailable.
[[nodiscard]] bool ComputeMd5(const void* data, size_t length, unsigned char* digest);

}  // namespace qv::upgradeFile
