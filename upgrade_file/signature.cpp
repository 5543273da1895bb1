// Whether a signer may sign a package: its trust chain and revocation, the
// signing policy on its certificate, then the signature itself.
#include "upgrade_file/signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "upgrade_file/signature_detail.h"

namespace qv::upgradeFile {

using namespace detail;

namespace {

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

}  // namespace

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

}  // namespace qv::upgradeFile
