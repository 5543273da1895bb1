#include "upgrade_file/md5.h"

#include <cstring>

namespace qv::upgradeFile {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
}

bool Md5::Update(const void* data, size_t length) {
  if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
  return ok_;
}

bool Md5::Finish(unsigned char* digest) {
  if (!ok_) return false;
  ok_ = false;
  unsigned char result[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), result, &length) != 1 || length != layout::kDigestSize) {
    return false;
  }
  std::memcpy(digest, result, layout::kDigestSize);
  return true;
}

bool ComputeMd5(const void* data, size_t length, unsigned char* digest) {
  Md5 md5;
  md5.Update(data, length);
  return md5.Finish(digest);
}

}  // namespace qv::upgradeFile
