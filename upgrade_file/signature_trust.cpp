// The certificates a signer names and the trust file a device checks them
// against.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "upgrade_file/signature.h"
#include "upgrade_file/signature_detail.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {

using upgrader::utils::ReadFull;
using upgrader::utils::UniqueFd;

namespace detail {
namespace {

// The end of a list of PEM blocks read from `name` that held `certificates`
// certificates. The reading ends at the first thing that is not a PEM
// block: only a clean end of the text is the end of the list.
bool ListEnded(int certificates, const std::string& name, std::string& reason) {
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    ERR_clear_error();
  if (ERR_peek_error() != 0) {
    reason = WithOpenSslErrors("cannot read the certificates of " + name);
    return false;
  }
  if (certificates == 0) {
    reason = "no certificate in " + name;
    return false;
  }
  return true;
}

// Decodes one DER structure that must fill the PEM block exactly: a block
// with bytes after its structure is not what it says it is.
template <typename T, typename Decode, typename Free>
T* DecodeWhole(Decode decode, Free release, const unsigned char* data, long length) {
  const unsigned char* p = data;
  T* decoded = decode(nullptr, &p, length);
  if (decoded != nullptr && p != data + length) {
    release(decoded);
    decoded = nullptr;
  }
  return decoded;
}

}  // namespace

bool ReadCertificates(const std::string& path, Owner<FreeCertStack>& certs, std::string& reason) {
  Owner<BIO_free_all> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    reason = WithOpenSslErrors("cannot read " + path);
    return false;
  }
  certs.reset(sk_X509_new_null());
  if (!certs) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  for (;;) {
    // Also "TRUSTED CERTIFICATE" blocks, as the openssl command writes them.
    Owner<X509_free> cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (sk_X509_push(certs.get(), cert.get()) <= 0) {
      reason = WithOpenSslErrors("out of memory");
      return false;
    }
    static_cast<void>(cert.release());
  }
  return ListEnded(sk_X509_num(certs.get()), path, reason);
}

bool ParseTrust(const std::string& text, const std::string& name, Trust& trust,
                std::string& reason) {
  Owner<BIO_free_all> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  trust.anchors.reset(sk_X509_new_null());
  trust.crls.reset(sk_X509_CRL_new_null());
  if (!in || !trust.anchors || !trust.crls) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &type, &header, &data, &length) != 1) break;
    Owner<FreeOpenSslMemory, char> ownedType(type);
    Owner<FreeOpenSslMemory, char> ownedHeader(header);
    Owner<FreeOpenSslMemory, unsigned char> ownedData(data);
    const std::string block = type;
    bool stored = true;
    if (block == PEM_STRING_X509 || block == PEM_STRING_X509_OLD ||
        block == PEM_STRING_X509_TRUSTED) {
      // A "TRUSTED CERTIFICATE" carries the openssl command's trust settings
      // after the certificate.
      Owner<X509_free> cert(block == PEM_STRING_X509_TRUSTED
                                ? DecodeWhole<X509>(d2i_X509_AUX, X509_free, data, length)
                                : DecodeWhole<X509>(d2i_X509, X509_free, data, length));
      stored = cert && sk_X509_push(trust.anchors.get(), cert.get()) > 0;
      if (stored) static_cast<void>(cert.release());
    } else if (block == PEM_STRING_X509_CRL) {
      Owner<X509_CRL_free> crl(DecodeWhole<X509_CRL>(d2i_X509_CRL, X509_CRL_free, data, length));
      stored = crl && sk_X509_CRL_push(trust.crls.get(), crl.get()) > 0;
      if (stored) static_cast<void>(crl.release());
    }
    if (!stored) {
      reason = WithOpenSslErrors(
          "cannot read the " + block + " block " +
          std::to_string(sk_X509_num(trust.anchors.get()) + sk_X509_CRL_num(trust.crls.get()) + 1) +
          " of " + name);
      return false;
    }
  }
  return ListEnded(sk_X509_num(trust.anchors.get()), name, reason);
}

}  // namespace detail

bool ReadTrustFile(const std::string& path, bool deviceRules, std::string& contents,
                   std::string& reason) {
  struct stat named {};
  if ((deviceRules ? ::lstat(path.c_str(), &named) : ::stat(path.c_str(), &named)) != 0) {
    reason = std::string("unreadable (") + std::strerror(errno) + ")";
    return false;
  }
  if (S_ISLNK(named.st_mode)) {
    reason = "a symbolic link";
    return false;
  }
  if (!S_ISREG(named.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  UniqueFd fd(::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (deviceRules ? O_NOFOLLOW : 0)));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    reason = std::string(errno == ELOOP ? "a symbolic link" : "unreadable") + " (" +
             std::strerror(errno) + ")";
    return false;
  }
  // What was opened is what the stat saw: nothing was swapped in between.
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    reason = "not a regular file";
    return false;
  }
  if (deviceRules && st.st_uid != 0) {
    reason = "owned by uid " + std::to_string(st.st_uid) + ", not root";
    return false;
  }
  if (deviceRules && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("writable by group or others (mode ") + mode + ")";
    return false;
  }
  const std::string tooLarge = "larger than " + std::to_string(kMaxTrustFileSize) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > kMaxTrustFileSize) {
    reason = tooLarge;
    return false;
  }
  // One byte more than fstat said tells a file that grew since.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  if (!ReadFull(fd.Get(), text.data(), text.size(), got)) {
    reason = std::string("unreadable (") + std::strerror(errno) + ")";
    return false;
  }
  if (got > static_cast<size_t>(st.st_size)) {
    reason = "changing while it is read";
    return false;
  }
  text.resize(got);
  contents = std::move(text);
  return true;
}

}  // namespace qv::upgradeFile
