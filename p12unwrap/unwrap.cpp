// The p12unwrap run: the configuration scripts read its standard output line
// by line ("1", source flag, issuer, subject, common name, start, end on
// success; a message and "0" on failure), so standard output carries exactly
// that protocol and every detail meant for a person goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "p12unwrap/openssl_reason.h"
#include "p12unwrap/p12unwrap.h"

namespace qv::p12unwrap {
namespace {

// Name printer flags of the issuer and subject lines: RFC 2253 escaping,
// quotes, UTF-8, unknown types dumped as DER, ", " between fields, short
// field names, no blanks around "=".
constexpr unsigned long kNameFlags = ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE |
                                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;
static_assert(kNameFlags == 0x2031F, "the scripts parse names printed with 0x2031F");

// Output file names live in a buffer of this size; longer names are cut.
constexpr size_t kNameBufferSize = 256;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void CloseFile(FILE* f) { std::fclose(f); }
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;
using FilePtr = std::unique_ptr<FILE, Deleter<FILE, CloseFile>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Providers for the run. Bundles made by older tools are encrypted with RC2
// or 3DES, which only the legacy provider offers; it is optional, so that a
// system without the module still unpacks modern bundles. Loading any
// provider by hand stops the default one from loading by itself, so it is
// loaded here too.
class Providers {
 public:
  Providers()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
        default_(OSSL_PROVIDER_load(nullptr, "default")) {
    ERR_clear_error();
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;
  ~Providers() {
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  }

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

// The password, wiped from memory when the run ends.
class Password {
 public:
  explicit Password(std::string text) : text_(std::move(text)) {}
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

void Detail(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "p12unwrap: %s: %s\n", file.c_str(), reason.c_str());
}

// "Exit 1 with the failure marker".
int Fail(const char* message) {
  std::printf("%s\n", message);
  result_on_error();
  return 1;
}

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The key file holds the secret in the clear: it is opened owner-only even if
// a file with wider bits already stands there, and never through a symbolic
// link (someone who can write the output directory could otherwise point the
// name at a file of their choosing). Null when the file cannot be used.
FilePtr OpenKeyFile(const char* name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Restrict before truncating, so a refusal leaves the old contents alone.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return FilePtr(file);
}

void WriteCertificate(const char* name, X509* cert) {
  FilePtr file(std::fopen(name, "w+e"));
  if (!file) return;
  if (PEM_write_X509(file.get(), cert) != 1) {
    Detail(name, OpenSslReason("cannot write the certificate"));
  }
}

int Unwrap(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: p12unwrap bundlePath outputDirectory [password]\n");
    return Fail("Argument count failed");
  }
  // Others can read the command line in the process list: keep a copy of the
  // password and wipe the argument.
  std::string given;
  if (argc == 4) {
    given = argv[3];
    OPENSSL_cleanse(argv[3], std::strlen(argv[3]));
  }
  const Password password(std::move(given));
  const char* const bundle_path = argv[1];
  const char* const output_dir = argv[2];

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  const Providers providers;

  Pkcs12Ptr p12;
  {
    FilePtr file(std::fopen(bundle_path, "rbe"));
    if (!file) {
      Detail(bundle_path, std::strerror(errno));
      return Fail("Unable to file");
    }
    p12.reset(d2i_PKCS12_fp(file.get(), nullptr));
  }
  if (!p12) {
    Detail(bundle_path, "not a DER PKCS#12 bundle: " + OpenSslReason("decode error"));
    return Fail("No PKCS 12");
  }

  KeyPtr key;
  CertPtr cert;
  CertStackPtr ca;
  {
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (!PKCS12_parse(p12.get(), password.Text().c_str(), &k, &c, &cas)) {
      Detail(bundle_path, "cannot parse: " + OpenSslReason("wrong password or damaged bundle"));
      return Fail("Cannot parse PKCS 12");
    }
    key.reset(k);
    cert.reset(c);
    ca.reset(cas);
  }

  // The bundle is rewritten before any output file is made; a failure after
  // this point leaves it without a password.
  if (!password.Text().empty()) {
    std::string reason;
    switch (RewriteBundleWithoutPassword(bundle_path, p12.get(), password.Text(), key.get(),
                                         cert.get(), ca.get(), &reason)) {
      case RewriteResult::kOk:
        break;
      case RewriteResult::kPasswordReplacement:
        Detail(bundle_path, "cannot remove the password: " + reason);
        return Fail("Password replacement");
      case RewriteResult::kCannotOpen:
        Detail(bundle_path, "cannot rewrite: " + reason);
        return Fail("Can't open new file");
      case RewriteResult::kWriteFailed:
        Detail(bundle_path, "cannot write back: " + reason);
        return Fail("A failure");
    }
  }
  p12.reset();

  X509* chosen = cert.get();
  int from_ca = 0;
  if (chosen == nullptr && sk_X509_num(ca.get()) > 0) {
    chosen = sk_X509_value(ca.get(), 0);
    from_ca = 1;
  }
  if (chosen == nullptr) {
    Detail(bundle_path, "the bundle holds no certificate");
    return Fail("Another error");
  }

  std::string common;
  switch (FindCommonName(X509_get_subject_name(chosen), &common)) {
    case CommonNameResult::kFound:
      break;
    case CommonNameResult::kMissing:
      return Fail("Cannot find CN");
    case CommonNameResult::kEmpty:
      return Fail("Cannot find thing after CN");
  }

  // The scripts read these as unsigned 32-bit numbers, which is what they
  // were on the router: dates before 1970 wrap around.
  const uint32_t start_time = static_cast<uint32_t>(get_time_from_ASN1(X509_get0_notBefore(chosen)));
  const uint32_t end_time = static_cast<uint32_t>(get_time_from_ASN1(X509_get0_notAfter(chosen)));

  std::printf("1\n%d\n", from_ca);
  X509_NAME_print_ex_fp(stdout, X509_get_issuer_name(chosen), 0, kNameFlags);
  std::printf("\n");
  X509_NAME_print_ex_fp(stdout, X509_get_subject_name(chosen), 0, kNameFlags);
  std::printf("\n%s\n%" PRIu32 "\n%" PRIu32 "\n", common.c_str(), start_time, end_time);

  int index = 0;
  if (std::sscanf(BaseName(bundle_path).c_str(), "client.p12.%d", &index) != 1) {
    std::printf("p12unwrap: Scan for certificate index failed\n");
    cleanup();
    return 0;
  }

  char name[kNameBufferSize];
  if (key) {
    std::snprintf(name, sizeof name, "%s/client.key.%d", output_dir, index);
    FilePtr file = OpenKeyFile(name);
    if (file) {
      if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        const char* type = EVP_PKEY_get0_type_name(key.get());
        Detail(bundle_path, std::string("the private key is ") + (type ? type : "of another type") +
                                ", not RSA");
        return Fail("Unable to decode RSA key");
      }
      // Traditional form: the "RSA PRIVATE KEY" block the device's consumers
      // expect, followed by the same key in DER.
      BioPtr bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
      if (!bio ||
          PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                               nullptr, nullptr) != 1 ||
          i2d_PrivateKey_bio(bio.get(), key.get()) != 1 || BIO_flush(bio.get()) != 1) {
        Detail(name, OpenSslReason("cannot write the key"));
      }
    }
  }

  std::snprintf(name, sizeof name, "%s/client.crt.%d", output_dir, index);
  WriteCertificate(name, chosen);

  for (int i = 0; i < sk_X509_num(ca.get()); ++i) {
    if (i == 0) {
      std::snprintf(name, sizeof name, "%s/ca.crt.%d", output_dir, index);
    } else {
      std::snprintf(name, sizeof name, "%s/ca.crt.%d.%d", output_dir, index, i);
    }
    WriteCertificate(name, sk_X509_value(ca.get(), i));
  }

  cleanup();
  return 0;
}

}  // namespace

void cleanup() {
  ERR_clear_error();
  CONF_modules_unload(1);
}

void result_on_error() {
  std::printf("0\n");
  cleanup();
}

int Run(int argc, char** argv) {
  const int status = Unwrap(argc, argv);
  std::fflush(stdout);
  return status;
}

}  // namespace qv::p12unwrap
