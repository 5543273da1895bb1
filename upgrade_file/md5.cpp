/*
 * Runs one OpenSSL digest computation whose first failure stays in ok_ until Finish reports it, so
 * callers may ignore what Update returns.
 */
#include "upgrade_file/md5.h"

#include <cstring>

namespace qv::upgradeFile {

Digest::Digest(const EVP_MD* md)
    : ctx_(EVP_MD_CTX_new()), size_(static_cast<size_t>(EVP_MD_get_size(md))) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

bool Digest::Update(const void* data, size_t length) {
  // Empty input skips OpenSSL, so a null pointer with length zero is fine.
  if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
  return ok_;
}

bool Digest::Finish(unsigned char* digest) {
  if (!ok_) return false;
  // Cleared before finalizing, so a second Finish fails.
  ok_ = false;
  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), result, &length) != 1 || length != size_) {
    return false;
  }
  std::memcpy(digest, result, size_);
  return true;
}

bool ComputeMd5(const void* data, size_t length, unsigned char* digest) {
  Md5 md5;
  md5.Update(data, length);
  return md5.Finish(digest);
}

}  // namespace qv::upgradeFile
