// The signature block: reading it off a package, what it says of its signer,
// and making one over a package.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "upgrade_file/signature.h"
#include "upgrade_file/signature_detail.h"
#include "utils/unique_fd.h"

namespace qv::upgradeFile {
namespace detail {
namespace {

using upgrader::utils::ReadExactlyAt;

// A read-only BIO over the first `remaining` bytes of a descriptor, read with
// pread so that it streams a package range without a copy and without moving
// the descriptor's offset.
struct RangeSource {
  // Borrowed from the caller: RangeDestroy frees this struct but does not close the descriptor.
  int fd;
  // Position of the next pread. RangeRead moves offset and remaining by the same amount, so their
  // sum stays equal to the length given to NewRangeBio.
  uint64_t offset;
  uint64_t remaining;
};

// Returns the count read, 0 once the range is used up and -1 on failure. A count smaller than
// asked for is normal, and the next call goes on from there.
int RangeRead(BIO* bio, char* out, int size) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  // Clears any retry mark, so that a 0 or -1 returned below reads as final and not as a request to
  // try again.
  BIO_clear_retry_flags(bio);
  if (source == nullptr || size <= 0 || source->remaining == 0) return 0;
  size_t want = static_cast<size_t>(size);
  // Stops the read at the end of the range even when the file goes on. With 100 bytes remaining
  // and a 4096-byte buffer, want becomes 100, so later bytes never enter the signature.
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
  // Advance by what pread delivered, not by what was asked. If 4096 bytes were wanted and 1000
  // came, the next call starts 1000 bytes further on and nothing is skipped.
  source->offset += static_cast<uint64_t>(n);
  source->remaining -= static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

// The EOF answer comes from the bytes still owed, not from the last read, and CreateSignatureBlock
// relies on this through BIO_eof. Flush reports success because there is nothing buffered; other
// commands get 0, unsupported.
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

// Runs when the BIO is freed and releases the RangeSource that NewRangeBio allocated.
int RangeDestroy(BIO* bio) {
  delete static_cast<RangeSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

Owner<BIO_free_all> NewRangeBio(const BIO_METHOD* method, int fd, uint64_t length) {
  Owner<BIO_free_all> bio(BIO_new(method));
  if (!bio) return bio;
  BIO_set_data(bio.get(), new RangeSource{fd, 0, length});
  // BIO_read refuses a BIO that is not marked initialised, so this comes once the source is in
  // place.
  BIO_set_init(bio.get(), 1);
  return bio;
}

Owner<BIO_meth_free> NewRangeMethod() {
  Owner<BIO_meth_free> method(
      BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "package range"));
  // If a callback cannot be set, the owner frees the half-built method and the caller gets
  // nullptr.
  if (method && BIO_meth_set_read(method.get(), RangeRead) == 1 &&
      BIO_meth_set_ctrl(method.get(), RangeCtrl) == 1 &&
      BIO_meth_set_destroy(method.get(), RangeDestroy) == 1) {
    return method;
  }
  return nullptr;
}

// The text of a BIO that collected output.
std::string BioText(BIO* out) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The text is
  // therefore copied by length, before the caller frees the BIO.
  long length = BIO_get_mem_data(out, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string SerialText(X509* cert) {
  Owner<BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out || i2a_ASN1_INTEGER(out.get(), X509_get0_serialNumber(cert)) <= 0) return std::string();
  return BioText(out.get());
}

// A 32-byte digest gives 64 digits and 31 colons, 95 characters. An empty string means the digest
// could not be computed.
std::string FingerprintText(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    // High four bits first: the byte 0x3F is written as "3F".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// The one signingTime attribute among the signed attributes, when it holds
// one valid time.
std::string SigningTimeText(CMS_SignerInfo* info) {
  const int at = CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, -1);
  // The second search starts after the first hit, so a result of 0 or more means the attribute
  // occurs twice. Neither time is preferred then, and the text stays empty.
  if (at < 0 || CMS_signed_get_attr_by_NID(info, NID_pkcs9_signingTime, at) >= 0) {
    return std::string();
  }
  X509_ATTRIBUTE* attribute = CMS_signed_get_attr(info, at);
  if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) return std::string();
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  // The type must be known before asn1_string is read below, since the value is a union whose
  // valid member depends on it.
  const int type = value == nullptr ? V_ASN1_UNDEF : ASN1_TYPE_get(value);
  if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) return std::string();
  struct tm when {};
  // Accepts both time types and gives the result in GMT, which is why the format below can end in
  // a fixed Z.
  if (ASN1_TIME_to_tm(value->value.asn1_string, &when) != 1) return std::string();
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) == 0) return std::string();
  return text;
}

// Decodes the block and accepts it only in the one shape the rest of the code handles: detached
// signed data over plain data, with one signer whose certificate is inside. The checks run from
// the outer structure inwards, and each failure frees the decoded structure on return.
Owner<CMS_ContentInfo_free> DecodeBlock(const std::vector<unsigned char>& block,
                                        std::string& reason) {
  const unsigned char* p = block.data();
  Owner<CMS_ContentInfo_free> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(block.size())));
  if (!cms) {
    reason = WithOpenSslErrors("the signature block is not a CMS structure");
    return nullptr;
  }
  // The decoder moves p past what it consumed. If a 1500-byte block holds a 1490-byte structure, p
  // stops 10 bytes early and the block is refused.
  if (p != block.data() + block.size()) {
    reason = "the signature block holds bytes after its CMS structure";
    return nullptr;
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    reason = "the signature block is not CMS signed data";
    return nullptr;
  }
  // A result of 1 means detached; 0 means content is embedded and a negative value is an error, so
  // both are refused.
  if (CMS_is_detached(cms.get()) != 1) {
    reason = "the signature block carries content of its own";
    return nullptr;
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    reason = "the signature block signs content of another type";
    return nullptr;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  // SignerCertificate takes the signer at index 0 without looking further, so this check
  // guarantees both that it exists and that no other signature goes unnoticed.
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
  // The certificate is borrowed from the CMS structure, so it must not be freed here or used after
  // the structure is gone.
  CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) reason = "the signer's certificate is not in the signature block";
  return signer;
}

}  // namespace

std::string NameText(const X509_NAME* name) {
  Owner<BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out) return std::string();
  // RFC 2253 escapes control characters, so a hostile subject cannot break a
  // record of the upgrade log into two.
  if (X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
  return BioText(out.get());
}

std::string SubjectText(X509* cert) { return NameText(X509_get_subject_name(cert)); }

// Both info and cert point into cms. The caller has to keep cms alive for as long as it uses
// either of them.
bool DecodeSigner(const std::vector<unsigned char>& block, Owner<CMS_ContentInfo_free>& cms,
                  CMS_SignerInfo*& info, X509*& cert, std::string& reason) {
  cms = DecodeBlock(block, reason);
  if (!cms) return false;
  cert = SignerCertificate(cms.get(), info, reason);
  return cert != nullptr;
}

}  // namespace detail

using namespace detail;

SignatureBlockState ReadSignatureBlock(int fd, uint64_t contentEnd,
                                       std::vector<unsigned char>& block, std::string& reason) {
  // Cleared first, so that every early return leaves no stale bytes from an earlier package.
  block.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    reason = std::string("cannot read the package's size: ") + std::strerror(errno);
    return SignatureBlockState::kDamaged;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Also covers a file shorter than contentEnd, which keeps the unsigned subtractions below from
  // wrapping.
  if (size <= contentEnd) {
    reason = "no signature block";
    return SignatureBlockState::kAbsent;
  }
  unsigned char trailer[kSignatureTrailerSize];
  // The length test comes first, so the trailer read cannot reach back into the last entry when
  // fewer than 12 bytes follow it.
  if (size - contentEnd < kSignatureTrailerSize ||
      !ReadExactlyAt(fd, trailer, sizeof trailer, size - kSignatureTrailerSize) ||
      std::memcmp(trailer, kSignatureMagic, sizeof kSignatureMagic) != 0) {
    reason = "no signature block (other bytes follow the last entry)";
    return SignatureBlockState::kAbsent;
  }
  // Bytes 00 00 05 DC give 1500. The casts come before the shifts because a byte of 0x80 or more,
  // promoted to int, would overflow when shifted by 24.
  const uint32_t length =
      static_cast<uint32_t>(trailer[8]) << 24 | static_cast<uint32_t>(trailer[9]) << 16 |
      static_cast<uint32_t>(trailer[10]) << 8 | static_cast<uint32_t>(trailer[11]);
  // With entries ending at 1000 and a file of 2512 bytes, 1512 bytes follow, so only a length of
  // 1500 fits. The sum is made in 64 bits: in 32 bits, 0xFFFFFFFF plus 12 would wrap to 11.
  if (static_cast<uint64_t>(length) + kSignatureTrailerSize != size - contentEnd) {
    reason = "the signature block's length (" + std::to_string(length) + ") does not match the " +
             std::to_string(size - contentEnd - kSignatureTrailerSize) +
             " bytes between the last entry and the trailer";
    return SignatureBlockState::kDamaged;
  }
  // Checked before the resize below, so the length cannot demand a large allocation. Zero gets
  // this far when a bare trailer follows the last entry.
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

bool DescribeSignatureBlock(const std::vector<unsigned char>& block, SignerDetails& signer,
                            std::string& reason) {
  ERR_clear_error();
  Owner<CMS_ContentInfo_free> cms;
  CMS_SignerInfo* info = nullptr;
  X509* cert = nullptr;
  if (!DecodeSigner(block, cms, info, cert, reason)) return false;
  // Collected in a local and moved out at the end, so a block that fails to decode leaves the
  // caller's signer untouched.
  SignerDetails details;
  details.subject = SubjectText(cert);
  details.issuer = NameText(X509_get_issuer_name(cert));
  details.serial = SerialText(cert);
  details.fingerprint = FingerprintText(cert);
  details.signingTime = SigningTimeText(info);
  // A field that could not be printed is left empty and does not fail the call, so errors it
  // queued must not linger for later OpenSSL calls.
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
  // The same bound as in ReadSignatureBlock. It also makes the cast to 32 bits below lossless.
  if (cms.size() > kMaxSignatureBlockSize) {
    reason = "the signature block would be " + std::to_string(cms.size()) +
             " bytes, more than the " + std::to_string(kMaxSignatureBlockSize) + " a device reads";
    return false;
  }
  const auto n = static_cast<uint32_t>(cms.size());
  block = cms;
  block.insert(block.end(), kSignatureMagic, kSignatureMagic + sizeof kSignatureMagic);
  // Big-endian, the order ReadSignatureBlock puts together again: 1500 becomes 00 00 05 DC. The
  // length counts the CMS structure alone, without the 12 trailer bytes.
  const unsigned char size[4] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  block.insert(block.end(), size, size + sizeof size);
  return true;
}

bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile, EVP_PKEY* key,
                          const std::string& keyName, const std::string& chainFile,
                          std::vector<unsigned char>& block, std::string& reason) {
  // ListEnded, which ends ReadCertificates, treats any queued OpenSSL error as a read failure, so
  // errors left by earlier work would make a good certificate file look bad.
  ERR_clear_error();
  Owner<FreeCertStack> certs;
  if (!ReadCertificates(certFile, certs, reason)) return false;
  // Index 0 exists because ReadCertificates fails on an empty list. Further certificates in
  // certFile are not put in the block; intermediates have to come from chainFile.
  X509* cert = sk_X509_value(certs.get(), 0);
  if (X509_check_private_key(cert, key) != 1) {
    reason = WithOpenSslErrors("the private key " + keyName +
                               " does not belong to the certificate " + certFile);
    return false;
  }
  Owner<FreeCertStack> chain;
  // Without a chain file, chain stays null, which CheckSigningPolicy accepts and the loop below
  // tests for.
  if (!chainFile.empty() && !ReadCertificates(chainFile, chain, reason)) return false;
  if (!CheckSigningPolicy(cert, chain.get(), reason)) return false;

  // CMS_PARTIAL leaves the structure open, so that the signer and chain can be added before the
  // content is digested. CMS_BINARY keeps line endings as they are; translating them would sign
  // bytes that differ from the package.
  const unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  Owner<CMS_ContentInfo_free> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  // Adding the signer also embeds its certificate, which DecodeBlock requires when the block is
  // read back.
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
  // Declared before content so that it is destroyed after it: the BIO keeps a pointer to its
  // method and calls RangeDestroy through it.
  Owner<BIO_meth_free> method = NewRangeMethod();
  Owner<BIO_free_all> content = method ? NewRangeBio(method.get(), fd, length) : nullptr;
  // This is where the package is streamed through RangeRead, digested and signed. CMS_BINARY is
  // passed again because it also governs how the content is copied here.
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
  // Given a null pointer, the encoder allocates the buffer itself; the owner below releases it
  // after the bytes have been copied.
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
  // EXFLAG_SI is set when subject and issuer names are equal. It compares names and does not check
  // that the certificate signed itself.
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
    // With no passphrase callback given, OpenSSL's default one asks on the terminal if the key is
    // encrypted.
    if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
      reason = WithOpenSslErrors("cannot read the private key " + keyFile);
      return false;
    }
  }
  // The key file is already closed here, while key keeps ownership until the call returns. The
  // path doubles as the key's name in messages.
  return CreateSignatureBlock(fd, length, certFile, key.get(), keyFile, chainFile, block, reason);
}

}  // namespace qv::upgradeFile
