// Taking the password off a bundle and putting the result in its place.
//
// The bundle is the user's only copy of its keys, so the password is taken
// off part by part and nothing else changes: every safe and every bag stays
// where it was with all of its attributes, and whatever was encrypted is
// encrypted again, with the empty password, by the same scheme, cipher, key
// derivation, iteration count and salt length (fresh salts and IVs). The
// library's own password change cannot do this for PBES2 (AES) bundles,
// and it drops safes it does not understand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "p12unwrap/openssl_reason.h"
#include "p12unwrap/owners.h"
#include "p12unwrap/p12unwrap.h"
#include "p12unwrap/replace_file.h"

namespace qv::p12unwrap {
namespace {

// The new password. The library keeps "" (a lone terminating zero in the
// key derivation) apart from "no password"; readers given an empty password
// try both.
constexpr const char kEmptyPassword[] = "";

std::string NameOf(const ASN1_OBJECT* object) {
  char text[80];
  if (object == nullptr || OBJ_obj2txt(text, sizeof text, object, 0) <= 0) return "unknown";
  return text;
}

int ClampToInt(long value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

// The parameters of a SEQUENCE-valued algorithm, decoded as `item`.
template <typename T>
T* UnpackParameters(const X509_ALGOR* algorithm, const ASN1_ITEM* item) {
  const ASN1_OBJECT* oid = nullptr;
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  if (type != V_ASN1_SEQUENCE || value == nullptr) return nullptr;
  return static_cast<T*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item));
}

// A new algorithm identifier of the same password-based scheme as `old`,
// with a fresh salt (and IV) of the same length. Null with `reason` set when
// the scheme is not one the library can produce again.
X509_ALGOR* SameScheme(const X509_ALGOR* old, std::string& reason) {
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, old);
  const int nid = OBJ_obj2nid(oid);

  if (nid == NID_pbes2) {
    Owner<PBE2PARAM_free> pbe2(UnpackParameters<PBE2PARAM>(old, ASN1_ITEM_rptr(PBE2PARAM)));
    if (!pbe2) {
      reason = "damaged PBES2 parameters";
      return nullptr;
    }
    const ASN1_OBJECT* kdfOid = nullptr;
    X509_ALGOR_get0(&kdfOid, nullptr, nullptr, pbe2->keyfunc);
    if (OBJ_obj2nid(kdfOid) != NID_id_pbkdf2) {
      reason = "key derivation " + NameOf(kdfOid) + " cannot be reproduced";
      return nullptr;
    }
    Owner<PBKDF2PARAM_free> kdf(
        UnpackParameters<PBKDF2PARAM>(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM)));
    if (!kdf || kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING) {
      reason = "damaged PBKDF2 parameters";
      return nullptr;
    }
    int prf = NID_hmacWithSHA1;  // the default when the parameters name none
    if (kdf->prf != nullptr) {
      const ASN1_OBJECT* prfOid = nullptr;
      X509_ALGOR_get0(&prfOid, nullptr, nullptr, kdf->prf);
      prf = OBJ_obj2nid(prfOid);
    }
    const ASN1_OBJECT* cipherOid = nullptr;
    X509_ALGOR_get0(&cipherOid, nullptr, nullptr, pbe2->encryption);
    const EVP_CIPHER* cipher = EVP_get_cipherbyobj(cipherOid);
    if (cipher == nullptr) {
      reason = "cipher " + NameOf(cipherOid) + " is not available";
      return nullptr;
    }
    X509_ALGOR* fresh = PKCS5_pbe2_set_iv_ex(
        cipher, ClampToInt(ASN1_INTEGER_get(kdf->iter)), nullptr,
        ASN1_STRING_length(kdf->salt->value.octet_string), nullptr, prf, nullptr);
    if (fresh == nullptr) reason = OpenSslReason("cannot set up PBES2 encryption");
    return fresh;
  }

  // The PKCS#12 and PKCS#5 v1 schemes (3DES, RC2, ...) name cipher and digest
  // in their identifier.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1) {
    Owner<PBEPARAM_free> pbe(UnpackParameters<PBEPARAM>(old, ASN1_ITEM_rptr(PBEPARAM)));
    if (!pbe) {
      reason = "damaged " + NameOf(oid) + " parameters";
      return nullptr;
    }
    X509_ALGOR* fresh = PKCS5_pbe_set_ex(nid, ClampToInt(ASN1_INTEGER_get(pbe->iter)), nullptr,
                                         ASN1_STRING_length(pbe->salt), nullptr);
    if (fresh == nullptr) reason = OpenSslReason("cannot set up encryption");
    return fresh;
  }
  reason = "encryption " + NameOf(oid) + " cannot be reproduced";
  return nullptr;
}

// Encrypts the key of a shrouded key bag again with the empty password. The
// library has no call that gives a bag new contents, so the bag's own
// encrypted-key structure is rewritten, which keeps the bag and its
// attributes as they are.
bool ReencryptKeyBag(PKCS12_SAFEBAG* bag, const std::string& password, std::string& reason) {
  // The structure belongs to the bag, which is ours to change.
  X509_SIG* sealed = const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag));
  const X509_ALGOR* oldAlgorithm = nullptr;
  X509_SIG_get0(sealed, &oldAlgorithm, nullptr);

  Owner<PKCS8_PRIV_KEY_INFO_free> key(PKCS8_decrypt_ex(
      sealed, password.c_str(), static_cast<int>(password.size()), nullptr, nullptr));
  if (!key) {
    reason = "a private key does not open with the password: " + OpenSslReason("decryption failed");
    return false;
  }
  Owner<X509_ALGOR_free> fresh(SameScheme(oldAlgorithm, reason));
  if (!fresh) return false;
  Owner<X509_SIG_free> resealed(
      PKCS8_set0_pbe_ex(kEmptyPassword, -1, key.get(), fresh.get(), nullptr, nullptr));
  if (!resealed) {
    reason = OpenSslReason("cannot encrypt a private key");
    return false;
  }
  fresh.release();  // now owned by `resealed`

  const X509_ALGOR* newAlgorithm = nullptr;
  const ASN1_OCTET_STRING* newKey = nullptr;
  X509_SIG_get0(resealed.get(), &newAlgorithm, &newKey);
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* encrypted = nullptr;
  X509_SIG_getm(sealed, &algorithm, &encrypted);
  if (X509_ALGOR_copy(algorithm, newAlgorithm) != 1 || ASN1_STRING_copy(encrypted, newKey) != 1) {
    reason = OpenSslReason("cannot store a private key");
    return false;
  }
  return true;
}

// Re-encrypts every shrouded key among `bags`, nested ones included.
// *changed tells whether there was one.
bool ReencryptKeys(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password,
                   bool* changed, std::string& reason) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag:
        if (!ReencryptKeyBag(bag, password, reason)) return false;
        *changed = true;
        break;
      case NID_safeContentsBag:
        if (!ReencryptKeys(PKCS12_SAFEBAG_get0_safes(bag), password, changed, reason)) {
          return false;
        }
        break;
      default:
        // Plain keys, certificates, CRLs and secrets carry no password.
        break;
    }
  }
  return true;
}

// The safe at `index` of `safes`, with the empty password.
bool ReencryptSafe(STACK_OF(PKCS7) * safes, int index, const std::string& password,
                   std::string& reason) {
  PKCS7* safe = sk_PKCS7_value(safes, index);
  bool changed = false;
  if (PKCS7_type_is_data(safe)) {
    Owner<FreeSafeBagStack> bags(PKCS12_unpack_p7data(safe));
    if (!bags) {
      reason = OpenSslReason("a part of the bundle cannot be read");
      return false;
    }
    if (!ReencryptKeys(bags.get(), password, &changed, reason)) return false;
    if (!changed) return true;
    PKCS7* repacked = PKCS12_pack_p7data(bags.get());
    if (repacked == nullptr) {
      reason = OpenSslReason("cannot pack a part of the bundle");
      return false;
    }
    sk_PKCS7_set(safes, index, repacked);
    PKCS7_free(safe);
    return true;
  }

  if (PKCS7_type_is_encrypted(safe)) {
    Owner<FreeSafeBagStack> bags(
        PKCS12_unpack_p7encdata(safe, password.c_str(), static_cast<int>(password.size())));
    if (!bags) {
      reason = "an encrypted part does not open with the password: " +
               OpenSslReason("decryption failed");
      return false;
    }
    if (!ReencryptKeys(bags.get(), password, &changed, reason)) return false;
    PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    Owner<X509_ALGOR_free> fresh(SameScheme(content->algorithm, reason));
    if (!fresh) return false;
    Owner<ASN1_OCTET_STRING_free> encrypted(
        PKCS12_item_i2d_encrypt_ex(fresh.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), kEmptyPassword, -1,
                                   bags.get(), 1, nullptr, nullptr));
    if (!encrypted) {
      reason = OpenSslReason("cannot encrypt a part of the bundle");
      return false;
    }
    X509_ALGOR_free(content->algorithm);
    content->algorithm = fresh.release();
    ASN1_OCTET_STRING_free(content->enc_data);
    content->enc_data = encrypted.release();
    return true;
  }

  // Enveloped safes are encrypted for a recipient's key, not with the
  // password: they stay as they are.
  return true;
}

// Digest, salt length and iteration count of the bundle's integrity check
// (MAC), kept for the new one.
struct MacSettings {
  const EVP_MD* digest = nullptr;  // null: the library's default
  int saltLength = 0;
  int iterations = 1;
};

MacSettings MacSettingsOf(const PKCS12* p12) {
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, &algorithm, &salt, &iterations, p12);
  MacSettings settings;
  if (algorithm != nullptr) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    settings.digest = EVP_get_digestbyobj(oid);
  }
  if (salt != nullptr) settings.saltLength = ASN1_STRING_length(salt);
  if (iterations != nullptr) settings.iterations = ClampToInt(ASN1_INTEGER_get(iterations));
  if (settings.iterations < 1) settings.iterations = 1;
  return settings;
}

bool RemovePassword(PKCS12* p12, const std::string& password, std::string& reason) {
  Owner<FreePkcs7Stack> safes(PKCS12_unpack_authsafes(p12));
  if (!safes) {
    reason = OpenSslReason("the bundle's contents cannot be read");
    return false;
  }
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    if (!ReencryptSafe(safes.get(), i, password, reason)) return false;
  }
  const bool hadMac = PKCS12_mac_present(p12) == 1;
  const MacSettings mac = MacSettingsOf(p12);
  if (PKCS12_pack_authsafes(p12, safes.get()) != 1) {
    reason = OpenSslReason("cannot pack the bundle");
    return false;
  }
  // A bundle made without an integrity check stays without one.
  if (hadMac && PKCS12_set_mac(p12, kEmptyPassword, -1, nullptr, mac.saltLength, mac.iterations,
                               mac.digest) != 1) {
    reason = OpenSslReason("cannot compute the integrity check");
    return false;
  }
  return true;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Puts `der` in the place of the bundle at `path`.
RewriteResult ReplaceBundle(const std::string& path, const unsigned char* der, size_t size,
                            std::string& reason) {
  // A bundle reached through a symbolic link is replaced at its target, as an
  // in-place rewrite would have changed it; the link stays.
  Owner<::free, char> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) {
    reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }
  const std::string target(resolved.get());
  // A bundle that its owner made read-only is not to be replaced, even though
  // the directory would allow the rename.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }
  struct stat original {};
  if (stat(target.c_str(), &original) != 0) {
    reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }

  ReplacementFile file;
  if (!file.Create(target, 0600, reason)) return RewriteResult::kCannotOpen;
  // Keep the bundle's owner and permission bits, as rewriting the file in
  // place would. For an unprivileged caller the new bundle stays theirs,
  // which is not a reason to keep the password on it.
  file.TryOwner(original.st_uid, original.st_gid);
  if (!file.Write(der, size, reason) || !file.SetMode(original.st_mode & 07777, reason) ||
      !file.Commit(reason)) {
    return RewriteResult::kWriteFailed;
  }
  return RewriteResult::kOk;
}

}  // namespace

RewriteResult RewriteBundleWithoutPassword(const std::string& path, PKCS12* p12,
                                           const std::string& password, std::string& reason) {
  if (!RemovePassword(p12, password, reason)) return RewriteResult::kPasswordReplacement;

  unsigned char* derRaw = nullptr;
  const int derSize = i2d_PKCS12(p12, &derRaw);
  Owner<FreeOpenSslMemory, unsigned char> der(derRaw);
  if (derSize <= 0 || !der) {
    reason = OpenSslReason("cannot encode the bundle");
    return RewriteResult::kWriteFailed;
  }
  return ReplaceBundle(path, der.get(), static_cast<size_t>(derSize), reason);
}

}  // namespace qv::p12unwrap
