// Taking the password off a bundle and putting the result in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p12unwrap/openssl_reason.h"
#include "p12unwrap/p12unwrap.h"

namespace qv::p12unwrap {
namespace {

// The new password. The library keeps "" (a lone terminating zero in the
// key derivation) apart from "no password"; readers given an empty password
// try both.
constexpr const char kEmptyPassword[] = "";

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct Pkcs7StackFree {
  void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
};
struct SafeBagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const {
    sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
  }
};
struct OpenSslStringFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
struct OpenSslBytesFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct MallocFree {
  void operator()(char* p) const { std::free(p); }
};

using Pkcs7Stack = std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree>;
using SafeBagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackFree>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  int Get() const { return fd_; }
  // Closes now; false (errno set) when close reports an error.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Friendly name and local key id of the private key's bag; the parsed key
// does not carry them the way parsed certificates do.
struct KeyBagAttributes {
  bool found = false;
  std::string friendly_name;  // UTF-8; empty when the bag has none
  std::vector<unsigned char> key_id;
};

void ScanBagsForKey(const STACK_OF(PKCS12_SAFEBAG) * bags, KeyBagAttributes* out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags) && !out->found; ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) {
      ScanBagsForKey(PKCS12_SAFEBAG_get0_safes(bag), out);
      continue;
    }
    if (nid != NID_keyBag && nid != NID_pkcs8ShroudedKeyBag) continue;
    out->found = true;
    std::unique_ptr<char, OpenSslStringFree> name(PKCS12_get_friendlyname(bag));
    if (name) out->friendly_name = name.get();
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id != nullptr && id->type == V_ASN1_OCTET_STRING) {
      const unsigned char* data = ASN1_STRING_get0_data(id->value.octet_string);
      out->key_id.assign(data, data + ASN1_STRING_length(id->value.octet_string));
    }
  }
}

KeyBagAttributes FindKeyBagAttributes(const PKCS12* p12, const std::string& password) {
  KeyBagAttributes attributes;
  Pkcs7Stack safes(PKCS12_unpack_authsafes(p12));
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()) && !attributes.found; ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    SafeBagStack bags;
    if (PKCS7_type_is_data(safe)) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (PKCS7_type_is_encrypted(safe)) {
      bags.reset(PKCS12_unpack_p7encdata(safe, password.c_str(),
                                         static_cast<int>(password.size())));
    }
    if (bags) ScanBagsForKey(bags.get(), &attributes);
  }
  ERR_clear_error();
  return attributes;
}

// A bundle with the parsed contents, protected by the empty password, laid
// out as current tools make them: certificates in an AES-256 encrypted safe,
// the key in a shrouded bag, an HMAC-SHA256 integrity check. Null on failure.
PKCS12* BuildPasswordFreeBundle(const PKCS12* original, const std::string& password,
                                EVP_PKEY* key, X509* cert, STACK_OF(X509) * ca) {
  // Certificates come out of parsing with their friendly name and key id
  // attached, and adding them puts those back into their bags.
  SafeBagStack cert_bags;
  auto add_cert = [&cert_bags](X509* x) {
    STACK_OF(PKCS12_SAFEBAG)* bags = cert_bags.release();
    const bool ok = PKCS12_add_cert(&bags, x) != nullptr;
    cert_bags.reset(bags);
    return ok;
  };
  if (cert != nullptr && !add_cert(cert)) return nullptr;
  for (int i = 0; i < sk_X509_num(ca); ++i) {
    if (!add_cert(sk_X509_value(ca, i))) return nullptr;
  }

  SafeBagStack key_bags;
  if (key != nullptr) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_SAFEBAG* bag =
        PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, kEmptyPassword);
    key_bags.reset(bags);
    if (bag == nullptr) return nullptr;
    const KeyBagAttributes attributes = FindKeyBagAttributes(original, password);
    if (!attributes.friendly_name.empty() &&
        !PKCS12_add_friendlyname_utf8(bag, attributes.friendly_name.c_str(), -1)) {
      return nullptr;
    }
    if (!attributes.key_id.empty()) {
      std::vector<unsigned char> id = attributes.key_id;
      if (!PKCS12_add_localkeyid(bag, id.data(), static_cast<int>(id.size()))) return nullptr;
    }
  }

  Pkcs7Stack safes(sk_PKCS7_new_null());
  if (!safes) return nullptr;
  auto add_safe = [&safes](STACK_OF(PKCS12_SAFEBAG) * bags, int nid, int iter,
                           const char* pass) {
    STACK_OF(PKCS7)* s = safes.release();
    const bool ok = PKCS12_add_safe(&s, bags, nid, iter, pass) != 0;
    safes.reset(s);
    return ok;
  };
  if (cert_bags &&
      !add_safe(cert_bags.get(), NID_aes_256_cbc, PKCS12_DEFAULT_ITER, kEmptyPassword)) {
    return nullptr;
  }
  // The key bag is encrypted on its own; its safe needs no second layer.
  if (key_bags && !add_safe(key_bags.get(), -1, 0, nullptr)) return nullptr;

  std::unique_ptr<PKCS12, Pkcs12Free> rebuilt(PKCS12_add_safes(safes.get(), 0));
  if (!rebuilt) return nullptr;
  if (!PKCS12_set_mac(rebuilt.get(), kEmptyPassword, -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                      EVP_sha256())) {
    return nullptr;
  }
  return rebuilt.release();
}

std::string ErrnoText(int error) { return std::strerror(error); }

// Writes `der` to a new file beside `path` and renames it over `path`.
RewriteResult ReplaceFile(const std::string& path, const unsigned char* der, size_t size,
                          std::string* reason) {
  // A bundle reached through a symbolic link is replaced at its target, as an
  // in-place rewrite would have changed it; the link stays.
  std::unique_ptr<char, MallocFree> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) {
    *reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }
  const std::string target(resolved.get());
  // A bundle that its owner made read-only is not to be replaced, even though
  // the directory would allow the rename.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    *reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }
  struct stat original {};
  if (stat(target.c_str(), &original) != 0) {
    *reason = ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }

  const size_t slash = target.rfind('/');
  const std::string directory = target.substr(0, slash);
  const std::string base = target.substr(slash + 1);
  std::string temp = directory + "/." + base + ".XXXXXX";
  Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    *reason = "cannot create a file beside it: " + ErrnoText(errno);
    return RewriteResult::kCannotOpen;
  }

  auto fail = [&temp, reason](const char* what, int error) {
    *reason = std::string(what) + ": " + ErrnoText(error);
    unlink(temp.c_str());
    return RewriteResult::kWriteFailed;
  };

  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd.Get(), der + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Keep the bundle's owner and permission bits, as rewriting the file in
  // place would. Only a privileged caller can give the file to another owner;
  // for anyone else the new bundle stays theirs, which is not a reason to
  // keep the password on it.
  if (original.st_uid != geteuid() || original.st_gid != getegid()) {
    if (fchown(fd.Get(), original.st_uid, original.st_gid) != 0) {
      // Deliberately not a failure; see above.
    }
  }
  if (fchmod(fd.Get(), original.st_mode & 07777) != 0) return fail("chmod", errno);
  // On flash a rename can reach storage before the data; without the sync a
  // power cut could leave an empty bundle under the old name.
  if (fsync(fd.Get()) != 0) return fail("sync", errno);
  if (!fd.Close()) return fail("close", errno);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return RewriteResult::kOk;
}

}  // namespace

RewriteResult RewriteBundleWithoutPassword(const std::string& path, PKCS12* p12,
                                           const std::string& password, EVP_PKEY* key,
                                           X509* cert, STACK_OF(X509) * ca,
                                           std::string* reason) {
  std::unique_ptr<PKCS12, Pkcs12Free> rebuilt;
  PKCS12* result = p12;
  // The library's password change handles the older PKCS#12 encryption
  // schemes only; bundles encrypted with PBES2 (AES, the default of current
  // tools) are rebuilt from what was parsed out of them.
  if (PKCS12_newpass(p12, password.c_str(), kEmptyPassword) != 1) {
    ERR_clear_error();
    rebuilt.reset(BuildPasswordFreeBundle(p12, password, key, cert, ca));
    if (!rebuilt) {
      *reason = OpenSslReason("cannot rebuild the bundle");
      return RewriteResult::kPasswordReplacement;
    }
    result = rebuilt.get();
  }

  unsigned char* der_raw = nullptr;
  const int der_size = i2d_PKCS12(result, &der_raw);
  std::unique_ptr<unsigned char, OpenSslBytesFree> der(der_raw);
  if (der_size <= 0 || !der) {
    *reason = OpenSslReason("cannot encode the bundle");
    return RewriteResult::kWriteFailed;
  }
  return ReplaceFile(path, der.get(), static_cast<size_t>(der_size), reason);
}

}  // namespace qv::p12unwrap
