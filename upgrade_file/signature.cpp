#include "upgrade_file/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "utils/openssl_owner.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {
namespace {

using upgrader::utils::FreeCertStack;
using upgrader::utils::FreeOpenSslMemory;
using upgrader::utils::Owner;
using upgrader::utils::ReadExactlyAt;

// Appends OpenSSL's queued errors to `text` and empties the queue, so that a
// later failure does not report an earlier one's reasons.
std::string WithOpenSslErrors(std::string text) {
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? " (" : "; ";
    text += buffer;
    first = false;
  }
  if (!first) text += ")";
  return text;
}

// A read-only BIO over the first `remaining` bytes of a descriptor, read with
// pread so that it streams a package range without a copy and without moving
// the descriptor's offset.
struct RangeSource {
  int fd;
  uint64_t offset;
  uint64_t remaining;
};

int RangeRead(BIO* bio, char* out, int size) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (source == nullptr || size <= 0 || source->remaining == 0) return 0;
  size_t want = static_cast<size_t>(size);
  if (want > source->remaining) want = static_cast<size_t>(source->remaining);
  ssize_t n;
  do {
    n = pread(source->fd, out, want, static_cast<off_t>(source->offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file is shorter than the range it was said to hold: a failure, not
    // an end, or the signature would cover fewer bytes than the package.
    ERR_raise_data(ERR_LIB_SYS, n < 0 ? errno : EIO, "reading the package to sign");
    return -1;
  }
  source->offset += static_cast<uint64_t>(n);
  source->remaining -= static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

long RangeCtrl(BIO* bio, int cmd, long, void*) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return source == nullptr || source->remaining == 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int RangeDestroy(BIO* bio) {
  delete static_cast<RangeSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

Owner<BIO_free_all> NewRangeBio(const BIO_METHOD* method, int fd, uint64_t length) {
  Owner<BIO_free_all> bio(BIO_new(method));
  if (!bio) return bio;
  BIO_set_data(bio.get(), new RangeSource{fd, 0, length});
  BIO_set_init(bio.get(), 1);
  return bio;
}

Owner<BIO_meth_free> NewRangeMethod() {
  Owner<BIO_meth_free> method(
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "package range"));
  if (method && BIO_meth_set_read(method.get(), RangeRead) == 1 &&
      BIO_meth_set_ctrl(method.get(), RangeCtrl) == 1 &&
      BIO_meth_set_destroy(method.get(), RangeDestroy) == 1) {
    return method;
  }
  return nullptr;
}

// Every PEM certificate in `path`, in file order. False when the file cannot
// be read or holds none.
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
  // The loop ends at the first thing that is not a certificate: only a clean
  // end of the file is the end of the list.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  if (ERR_peek_error() != 0) {
    reason = WithOpenSslErrors("cannot read the certificates of " + path);
    return false;
  }
  if (sk_X509_num(certs.get()) == 0) {
    reason = "no certificate in " + path;
    return false;
  }
  return true;
}

std::string SubjectText(X509* cert) {
  Owner<BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out) return std::string();
  // RFC 2253 escapes control characters, so a hostile subject cannot break a
  // record of the upgrade log into two.
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return std::string();
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

Owner<CMS_ContentInfo_free> DecodeBlock(const std::vector<unsigned char>& block,
                                        std::string& reason) {
  const unsigned char* p = block.data();
  Owner<CMS_ContentInfo_free> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(block.size())));
  if (!cms) {
    reason = WithOpenSslErrors("the signature block is not a CMS structure");
    return nullptr;
  }
  if (p != block.data() + block.size()) {
    reason = "the signature block holds bytes after its CMS structure";
    return nullptr;
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    reason = "the signature block is not CMS signed data";
    return nullptr;
  }
  if (CMS_is_detached(cms.get()) != 1) {
    reason = "the signature block carries content of its own";
    return nullptr;
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    reason = "the signature block signs content of another type";
    return nullptr;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
    reason = "the signature block must hold exactly one signature";
    return nullptr;
  }
  // Matches the signer identifier with the certificates the block carries.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 1) {
    reason = WithOpenSslErrors("the signer's certificate is not in the signature block");
    return nullptr;
  }
  return cms;
}

// The one signer of a decoded block and its certificate; nullptr, with
// `reason` set, when the block does not carry that certificate.
X509* SignerCertificate(CMS_ContentInfo* cms, CMS_SignerInfo*& info, std::string& reason) {
  info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) reason = "the signer's certificate is not in the signature block";
  return signer;
}

}  // namespace

SignatureBlockState ReadSignatureBlock(int fd, uint64_t contentEnd, std::vector<unsigned char>& block,
                                       std::string& reason) {
  block.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    reason = std::string("cannot read the package's size: ") + std::strerror(errno);
    return SignatureBlockState::kDamaged;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= contentEnd) {
    reason = "no signature block";
    return SignatureBlockState::kAbsent;
  }
  unsigned char trailer[kSignatureTrailerSize];
  if (size - contentEnd < kSignatureTrailerSize ||
      !ReadExactlyAt(fd, trailer, sizeof trailer, size - kSignatureTrailerSize) ||
      std::memcmp(trailer, kSignatureMagic, sizeof kSignatureMagic) != 0) {
    reason = "no signature block (other bytes follow the last entry)";
    return SignatureBlockState::kAbsent;
  }
  const uint32_t length = static_cast<uint32_t>(trailer[8]) << 24 | static_cast<uint32_t>(trailer[9]) << 16 |
                          static_cast<uint32_t>(trailer[10]) << 8 | static_cast<uint32_t>(trailer[11]);
  if (static_cast<uint64_t>(length) + kSignatureTrailerSize != size - contentEnd) {
    reason = "the signature block's length (" + std::to_string(length) + ") does not match the " +
             std::to_string(size - contentEnd - kSignatureTrailerSize) +
             " bytes between the last entry and the trailer";
    return SignatureBlockState::kDamaged;
  }
  if (length == 0 || length > kMaxSignatureBlockSize) {
    reason = "the signature block's length (" + std::to_string(length) + ") is outside 1 to " +
             std::to_string(kMaxSignatureBlockSize);
    return SignatureBlockState::kDamaged;
  }
  block.resize(length);
  if (!ReadExactlyAt(fd, block.data(), length, contentEnd)) {
    block.clear();
    reason = "cannot read the signature block";
    return SignatureBlockState::kDamaged;
  }
  return SignatureBlockState::kPresent;
}

bool VerifySignatureBlock(const std::vector<unsigned char>& block,
                          const unsigned char (&contentDigest)[kContentDigestSize], const std::string& trustFile,
                          std::string& signer, std::string& reason) {
  ERR_clear_error();
  Owner<FreeCertStack> anchors;
  if (!ReadCertificates(trustFile, anchors, reason)) return false;
  Owner<CMS_ContentInfo_free> cms = DecodeBlock(block, reason);
  if (!cms) return false;
  CMS_SignerInfo* info = nullptr;
  X509* cert = SignerCertificate(cms.get(), info, reason);
  if (cert == nullptr) return false;

  Owner<X509_STORE_free> store(X509_STORE_new());
  if (!store) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  for (int i = 0; i < sk_X509_num(anchors.get()); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i)) != 1) {
      reason = WithOpenSslErrors("cannot use the certificates of " + trustFile);
      return false;
    }
  }
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  // No validity times (the clock may be wrong: that is what the oscillator
  // repair is for); an anchor need not be self-signed, so a device can trust
  // an intermediate alone; any key usage purpose, since these are not mail
  // signatures.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);

  Owner<FreeCertStack> carried(CMS_get1_certs(cms.get()));
  Owner<X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, carried.get()) != 1) {
    reason = WithOpenSslErrors("cannot set up the certificate check");
    return false;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    reason = std::string("the signer is not trusted: ") +
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())) + " (" + SubjectText(cert) + ")";
    ERR_clear_error();
    return false;
  }

  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digestAlgorithm, nullptr);
  const ASN1_OBJECT* digestObject = nullptr;
  X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
  if (OBJ_obj2nid(digestObject) != NID_sha256) {
    reason = "the signature uses a digest other than SHA-256";
    return false;
  }
  // The signature covers the signed attributes; their message digest ties it
  // to the package bytes.
  if (CMS_signed_get_attr_count(info) <= 0) {
    reason = "the signature has no signed attributes";
    return false;
  }
  auto* stated = static_cast<ASN1_OCTET_STRING*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (stated == nullptr || ASN1_STRING_length(stated) != static_cast<int>(kContentDigestSize) ||
      std::memcmp(ASN1_STRING_get0_data(stated), contentDigest, kContentDigestSize) != 0) {
    reason = "the signature does not match the package's bytes";
    ERR_clear_error();
    return false;
  }
  auto* statedType = static_cast<ASN1_OBJECT*>(
      CMS_signed_get0_data_by_OBJ(info, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  if (statedType == nullptr || OBJ_obj2nid(statedType) != NID_pkcs7_data) {
    reason = "the signature's content type is not data";
    ERR_clear_error();
    return false;
  }
  if (CMS_SignerInfo_verify(info) != 1) {
    reason = WithOpenSslErrors("the signature is not valid");
    return false;
  }
  signer = SubjectText(cert);
  return true;
}

bool DescribeSignatureBlock(const std::vector<unsigned char>& block, std::string& signer, std::string& reason) {
  ERR_clear_error();
  Owner<CMS_ContentInfo_free> cms = DecodeBlock(block, reason);
  if (!cms) return false;
  CMS_SignerInfo* info = nullptr;
  X509* cert = SignerCertificate(cms.get(), info, reason);
  if (cert == nullptr) return false;
  signer = SubjectText(cert);
  return true;
}

bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile, const std::string& keyFile,
                          const std::string& chainFile, std::vector<unsigned char>& block, std::string& reason) {
  ERR_clear_error();
  Owner<FreeCertStack> certs;
  if (!ReadCertificates(certFile, certs, reason)) return false;
  X509* cert = sk_X509_value(certs.get(), 0);
  Owner<EVP_PKEY_free> key;
  {
    Owner<BIO_free_all> in(BIO_new_file(keyFile.c_str(), "r"));
    if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
      reason = WithOpenSslErrors("cannot read the private key " + keyFile);
      return false;
    }
  }
  if (X509_check_private_key(cert, key.get()) != 1) {
    reason = WithOpenSslErrors("the private key " + keyFile + " does not belong to the certificate " + certFile);
    return false;
  }
  Owner<FreeCertStack> chain;
  if (!chainFile.empty() && !ReadCertificates(chainFile, chain, reason)) return false;

  const unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  Owner<CMS_ContentInfo_free> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms || CMS_add1_signer(cms.get(), cert, key.get(), EVP_sha256(), CMS_BINARY) == nullptr) {
    reason = WithOpenSslErrors("cannot make the signature");
    return false;
  }
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    if (CMS_add1_cert(cms.get(), sk_X509_value(chain.get(), i)) != 1) {
      // A chain that repeats the signer is harmless: the certificate is in.
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != CMS_R_CERTIFICATE_ALREADY_PRESENT) {
        reason = WithOpenSslErrors("cannot add the chain of " + chainFile);
        return false;
      }
      ERR_clear_error();
    }
  }
  Owner<BIO_meth_free> method = NewRangeMethod();
  Owner<BIO_free_all> content = method ? NewRangeBio(method.get(), fd, length) : nullptr;
  if (!content || CMS_final(cms.get(), content.get(), nullptr, CMS_DETACHED | CMS_BINARY) != 1) {
    reason = WithOpenSslErrors("cannot sign the package");
    return false;
  }
  // The range must have been read to its end, or the signature covers less
  // than the package.
  if (BIO_eof(content.get()) != 1) {
    reason = "the package could not be read to its end";
    return false;
  }
  unsigned char* der = nullptr;
  int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLength <= 0) {
    reason = WithOpenSslErrors("cannot encode the signature");
    return false;
  }
  Owner<FreeOpenSslMemory, unsigned char> owned(der);
  if (static_cast<uint32_t>(derLength) > kMaxSignatureBlockSize) {
    reason = "the signature block would be " + std::to_string(derLength) + " bytes, more than the " +
             std::to_string(kMaxSignatureBlockSize) + " a device reads";
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(derLength);
  block.assign(der, der + derLength);
  block.insert(block.end(), kSignatureMagic, kSignatureMagic + sizeof kSignatureMagic);
  const unsigned char size[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  block.insert(block.end(), size, size + sizeof size);
  return true;
}

}  // namespace qv::upgradeFile
