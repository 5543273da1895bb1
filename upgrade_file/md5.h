#pragma once
// MD5 (RFC 1321) through OpenSSL's EVP digest interface, for the package
// header and entry digests. Not a security measure: the digests only catch
// damaged or cut packages.
#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "upgrade_file/layout.h"

namespace qv::upgradeFile {

class Md5 {
 public:
  // Starts a computation; a failure to start (no MD5 in the crypto library's
  // configuration) makes Finish() fail.
  Md5();
  // Feeds `length` bytes. False once anything has failed.
  bool Update(const void* data, size_t length);
  // Writes the 16-byte digest. False, with `digest` untouched, when the
  // computation could not be carried out; the object is spent either way.
  [[nodiscard]] bool Finish(unsigned char* digest);

 private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  bool ok_ = false;
};

// One-shot digest of `length` bytes into `digest` (16 bytes). False, with
// `digest` untouched, when MD5 is unavailable.
[[nodiscard]] bool ComputeMd5(const void* data, size_t length, unsigned char* digest);

}  // namespace qv::upgradeFile
