#include "upgrade_file/signature.h"

#include <fcntl.h>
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "utils/openssl_errors.h"
#include "utils/openssl_owner.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {
namespace {

using upgrader::utils::FreeCertStack;
using upgrader::utils::FreeOpenSslMemory;
using upgrader::utils::Owner;
using upgrader::utils::ReadExactlyAt;
using upgrader::utils::ReadFull;
using upgrader::utils::UniqueFd;

using upgrader::utils::WithOpenSslErrors;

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
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    ERR_clear_error();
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

// The text of a BIO that collected output.
std::string BioText(BIO* out) {
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string NameText(const X509_NAME* name) {
  Owner<BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out) return std::string();
  // RFC 2253 escapes control characters, so a hostile subject cannot break a
  // record of the upgrade log into two.
  if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
  return BioText(out.get());
}

std::string SubjectText(X509* cert) { return NameText(X509_get_subject_name(cert)); }

std::string SerialText(X509* cert) {
  Owner<BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out || i2a_ASN1_INTEGER(out.get(), X509_get0_serialNumber(cert)) <= 0) return std::string();
  return BioText(out.get());
}

std::string FingerprintText(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// The one signingTime attribute among the signed attributes, when it holds
// one valid time.
std::string SigningTimeText(CMS_SignerInfo* info) {
  const int at = CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1);
  if (at < 0 || CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, at) >= 0) {
    return std::string();
  }
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, at);
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return std::string();
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  const int type = value == nullptr ? V_ASN1_UNDEF : ASN1_TYPE_get(value);
  if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) return std::string();
  struct tm when {};
  if (ASN1_TIME_to_tm(value->value.asn1_string, &when) != 1) return std::string();
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) == 0) return std::string();
  return text;
}

inline void FreeCrlStack(STACK_OF(X509_CRL) * crls) { sk_X509_CRL_pop_free(crls, X509_CRL_free); }

// The anchors and revocation lists of a trust file.
struct Trust {
  Owner<FreeCertStack> anchors;
  Owner<FreeCrlStack> crls;
};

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

// Every certificate and revocation list of the trust file's text, in file
// order. False when a certificate or list does not decode or the file holds
// no certificate.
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
  // The loop ends at the first thing that is not a PEM block: only a clean
  // end of the text is the end of the list.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    ERR_clear_error();
  if (ERR_peek_error() != 0) {
    reason = WithOpenSslErrors("cannot read the certificates of " + name);
    return false;
  }
  if (sk_X509_num(trust.anchors.get()) == 0) {
    reason = "no certificate in " + name;
    return false;
  }
  return true;
}

std::string SecurityBitsText(int bits) {
  return std::to_string(bits) + " bits of security, at least " +
         std::to_string(kMinimumSecurityBits) + " required";
}

// The strength rule for one certificate: its key and, unless it signed
// itself, the signature its issuer put on it.
bool StrongEnough(X509* cert, std::string& reason) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    reason = WithOpenSslErrors("the key of " + SubjectText(cert) + " cannot be read");
    return false;
  }
  const int keyBits = EVP_PKEY_get_security_bits(key);
  if (keyBits < kMinimumSecurityBits) {
    reason = "the key of " + SubjectText(cert) + " is too weak (" +
             std::to_string(EVP_PKEY_get_bits(key)) + "-bit " +
             OBJ_nid2sn(EVP_PKEY_get_base_id(key)) + ", " + SecurityBitsText(keyBits) + ")";
    return false;
  }
  if ((X509_get_extension_flags(cert) & EXFLAG_SS) != 0) return true;
  int digest = NID_undef;
  int signatureBits = 0;
  if (X509_get_signature_info(cert, &digest, nullptr, &signatureBits, nullptr) != 1) {
    reason = WithOpenSslErrors("the signature algorithm of " + SubjectText(cert) + " is not known");
    return false;
  }
  if (signatureBits < kMinimumSecurityBits) {
    const char* digestName = digest == NID_undef ? "its digest" : OBJ_nid2sn(digest);
    reason = "the signature on " + SubjectText(cert) + " is too weak (" + digestName + ", " +
             SecurityBitsText(signatureBits) + ")";
    return false;
  }
  return true;
}

// A certificate of the chain below its anchor that a revocation list of the
// trust file revokes. Only a list that the certificate's issuer (the next
// one up the chain) signed counts; a list that names that issuer but that it
// did not sign, or that it may not sign, refuses the package, as the
// openssl command's revocation check does: the trust file must not say
// something about the chain that cannot be believed. No list for an issuer
// means nothing of it is revoked.
bool Revoked(STACK_OF(X509) * chain, STACK_OF(X509_CRL) * crls, std::string& reason) {
  const int depth = sk_X509_num(chain);
  for (int i = 0; i + 1 < depth; ++i) {
    X509* cert = sk_X509_value(chain, i);
    X509* issuer = sk_X509_value(chain, i + 1);
    for (int j = 0; j < sk_X509_CRL_num(crls); ++j) {
      X509_CRL* crl = sk_X509_CRL_value(crls, j);
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) continue;
      if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 &&
          (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) {
        reason = "a revocation list of " + SubjectText(issuer) +
                 " is in the trust file, but that certificate's keyUsage does not allow cRLSign";
        return true;
      }
      if (X509_CRL_verify(crl, X509_get0_pubkey(issuer)) != 1) {
        ERR_clear_error();
        reason = "a revocation list in the trust file names " + SubjectText(issuer) +
                 " as its issuer but is not signed by it";
        return true;
      }
      X509_REVOKED* entry = nullptr;
      if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) {
        reason = i == 0
                     ? "the signer's certificate is revoked (" + SubjectText(cert) + ")"
                     : "a certificate of the signer's chain is revoked (" + SubjectText(cert) + ")";
        return true;
      }
    }
  }
  return false;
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

// Decodes `block` and finds its one signer and that signer's certificate.
bool DecodeSigner(const std::vector<unsigned char>& block, Owner<CMS_ContentInfo_free>& cms,
                  CMS_SignerInfo*& info, X509*& cert, std::string& reason) {
  cms = DecodeBlock(block, reason);
  if (!cms) return false;
  cert = SignerCertificate(cms.get(), info, reason);
  return cert != nullptr;
}

}  // namespace

SignatureBlockState ReadSignatureBlock(int fd, uint64_t contentEnd,
                                       std::vector<unsigned char>& block, std::string& reason) {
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
  const uint32_t length =
      static_cast<uint32_t>(trailer[8]) << 24 | static_cast<uint32_t>(trailer[9]) << 16 |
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

bool CheckSigningPolicy(X509* signer, STACK_OF(X509) * chain, std::string& reason) {
  const std::string subject = SubjectText(signer);
  if (X509_check_ca(signer) != 0) {
    reason =
        "the signer's certificate is a CA certificate, not a release-signing one (" + subject + ")";
    return false;
  }
  const uint32_t flags = X509_get_extension_flags(signer);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    reason =
        "the signer's certificate is not for code signing (its extendedKeyUsage lacks codeSigning) (" +
        subject + ")";
    return false;
  }
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
    reason =
        "the signer's certificate does not allow signatures (its keyUsage lacks digitalSignature) (" +
        subject + ")";
    return false;
  }
  if (!StrongEnough(signer, reason)) return false;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    if (!StrongEnough(sk_X509_value(chain, i), reason)) return false;
  }
  return true;
}

namespace {

// The checks of a block that follow the signer's trust: the policy on the
// signer and `chain`, then the signature over the content's digest.
bool CheckSignature(CMS_SignerInfo* info, X509* cert, STACK_OF(X509) * chain,
                    const unsigned char (&contentDigest)[kContentDigestSize], std::string& reason) {
  if (!CheckSigningPolicy(cert, chain, reason)) return false;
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
  auto* stated = static_cast<ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
      info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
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
  return true;
}

}  // namespace

bool VerifySignatureBlock(const std::vector<unsigned char>& block,
                          const unsigned char (&contentDigest)[kContentDigestSize],
                          const std::string& trustText, const std::string& trustName,
                          std::string& signer, std::string& reason) {
  ERR_clear_error();
  Trust trust;
  if (!ParseTrust(trustText, trustName, trust, reason)) return false;
  Owner<CMS_ContentInfo_free> cms;
  CMS_SignerInfo* info = nullptr;
  X509* cert = nullptr;
  if (!DecodeSigner(block, cms, info, cert, reason)) return false;

  Owner<X509_STORE_free> store(X509_STORE_new());
  if (!store) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  for (int i = 0; i < sk_X509_num(trust.anchors.get()); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(trust.anchors.get(), i)) != 1) {
      reason = WithOpenSslErrors("cannot use the certificates of " + trustName);
      return false;
    }
  }
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  // No validity times (the clock may be wrong: that is what the oscillator
  // repair is for); an anchor need not be self-signed, so a device can trust
  // an intermediate alone. The key usage purposes are those of the signing
  // policy, checked below, since these are not mail signatures; an anchor's
  // trust settings, where the trust file gives them, must allow code
  // signing. The strength rule is OpenSSL's level 2 as well.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  X509_VERIFY_PARAM_set_trust(param, X509_TRUST_OBJECT_SIGN);

  Owner<FreeCertStack> carried(CMS_get1_certs(cms.get()));
  Owner<X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, carried.get()) != 1) {
    reason = WithOpenSslErrors("cannot set up the certificate check");
    return false;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    reason = std::string("the signer is not trusted: ") +
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())) + " (" +
             SubjectText(cert) + ")";
    ERR_clear_error();
    return false;
  }
  Owner<FreeCertStack> chain(X509_STORE_CTX_get1_chain(ctx.get()));
  if (!chain) {
    reason = WithOpenSslErrors("out of memory");
    return false;
  }
  if (Revoked(chain.get(), trust.crls.get(), reason)) return false;
  if (!CheckSignature(info, cert, chain.get(), contentDigest, reason)) return false;
  signer = SubjectText(cert);
  return true;
}

bool CheckSignatureBlock(const std::vector<unsigned char>& block,
                         const unsigned char (&contentDigest)[kContentDigestSize],
                         std::string& signer, std::string& reason) {
  ERR_clear_error();
  Owner<CMS_ContentInfo_free> cms;
  CMS_SignerInfo* info = nullptr;
  X509* cert = nullptr;
  if (!DecodeSigner(block, cms, info, cert, reason)) return false;
  Owner<FreeCertStack> carried(CMS_get1_certs(cms.get()));
  if (!CheckSignature(info, cert, carried.get(), contentDigest, reason)) return false;
  signer = SubjectText(cert);
  return true;
}

bool DescribeSignatureBlock(const std::vector<unsigned char>& block, SignerDetails& signer,
                            std::string& reason) {
  ERR_clear_error();
  Owner<CMS_ContentInfo_free> cms;
  CMS_SignerInfo* info = nullptr;
  X509* cert = nullptr;
  if (!DecodeSigner(block, cms, info, cert, reason)) return false;
  SignerDetails details;
  details.subject = SubjectText(cert);
  details.issuer = NameText(X509_get_issuer_name(cert));
  details.serial = SerialText(cert);
  details.fingerprint = FingerprintText(cert);
  details.signingTime = SigningTimeText(info);
  ERR_clear_error();
  signer = std::move(details);
  return true;
}

bool WithSignatureTrailer(const std::vector<unsigned char>& cms, std::vector<unsigned char>& block,
                          std::string& reason) {
  if (cms.empty()) {
    reason = "the signature block is empty";
    return false;
  }
  if (cms.size() > kMaxSignatureBlockSize) {
    reason = "the signature block would be " + std::to_string(cms.size()) +
             " bytes, more than the " + std::to_string(kMaxSignatureBlockSize) + " a device reads";
    return false;
  }
  const auto n = static_cast<uint32_t>(cms.size());
  block = cms;
  block.insert(block.end(), kSignatureMagic, kSignatureMagic + sizeof kSignatureMagic);
  const unsigned char size[4] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  block.insert(block.end(), size, size + sizeof size);
  return true;
}

bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile, EVP_PKEY* key,
                          const std::string& keyName, const std::string& chainFile,
                          std::vector<unsigned char>& block, std::string& reason) {
  ERR_clear_error();
  Owner<FreeCertStack> certs;
  if (!ReadCertificates(certFile, certs, reason)) return false;
  X509* cert = sk_X509_value(certs.get(), 0);
  if (X509_check_private_key(cert, key) != 1) {
    reason = WithOpenSslErrors("the private key " + keyName +
                               " does not belong to the certificate " + certFile);
    return false;
  }
  Owner<FreeCertStack> chain;
  if (!chainFile.empty() && !ReadCertificates(chainFile, chain, reason)) return false;
  if (!CheckSigningPolicy(cert, chain.get(), reason)) return false;

  const unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  Owner<CMS_ContentInfo_free> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms || CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), CMS_BINARY) == nullptr) {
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
  return WithSignatureTrailer(std::vector<unsigned char>(der, der + derLength), block, reason);
}

bool CertificateHasIssuer(const std::string& certFile, bool& hasIssuer, std::string& issuer,
                          std::string& reason) {
  ERR_clear_error();
  Owner<FreeCertStack> certs;
  if (!ReadCertificates(certFile, certs, reason)) return false;
  X509* cert = sk_X509_value(certs.get(), 0);
  hasIssuer = (X509_get_extension_flags(cert) & EXFLAG_SI) == 0;
  issuer = NameText(X509_get_issuer_name(cert));
  return true;
}

bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile,
                          const std::string& keyFile, const std::string& chainFile,
                          std::vector<unsigned char>& block, std::string& reason) {
  ERR_clear_error();
  Owner<EVP_PKEY_free> key;
  {
    Owner<BIO_free_all> in(BIO_new_file(keyFile.c_str(), "r"));
    if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
      reason = WithOpenSslErrors("cannot read the private key " + keyFile);
      return false;
    }
  }
  return CreateSignatureBlock(fd, length, certFile, key.get(), keyFile, chainFile, block, reason);
}

}  // namespace qv::upgradeFile
