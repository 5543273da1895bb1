// The p12unwrap run: the configuration scripts read its standard output line
// by line ("1", source flag, issuer, subject, common name, start, end on
// success; a message and "0" on failure), so standard output carries exactly
// that protocol and every detail meant for a person goes to standard error.
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p12unwrap/openssl_reason.h"
#include "p12unwrap/owners.h"
#include "p12unwrap/p12unwrap.h"
#include "p12unwrap/replace_file.h"

namespace qv::p12unwrap {
namespace {

// Name printer flags of the issuer and subject lines: RFC 2253 escaping,
// quotes, UTF-8, unknown types dumped as DER, ", " between fields, short
// field names, no blanks around "=".
constexpr unsigned long kNameFlags =
    ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;
static_assert(kNameFlags == 0x2031F, "the scripts parse names printed with 0x2031F");

// Output file names must fit this many characters. Longer names are
// refused: cut short, the names of different files would come out the same.
constexpr size_t kMaxOutputName = 255;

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

// "Exit 1 with the failure marker" once the summary is out: the message
// went to standard error, the scripts only need the marker.
int FailAfterSummary(const std::string& file, const std::string& reason) {
  Detail(file, reason);
  result_on_error();
  return 1;
}

// The key's RSA form. An RSA-PSS key is an RSA key limited to one signature
// scheme; its RSA form carries the same numbers without that limit. Null for
// keys of other types.
Owner<EVP_PKEY_free> RsaForm(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    if (EVP_PKEY_up_ref(key) != 1) return nullptr;
    return Owner<EVP_PKEY_free>(key);
  }
  if (!EVP_PKEY_is_a(key, "RSA-PSS")) return nullptr;
  OSSL_PARAM* exported = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &exported) != 1) return nullptr;
  const Owner<OSSL_PARAM_free> numbers(exported);
  Owner<EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* rsa = nullptr;
  if (context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
      EVP_PKEY_fromdata(context.get(), &rsa, EVP_PKEY_KEYPAIR, numbers.get()) != 1) {
    rsa = nullptr;
  }
  // The numbers include the private ones.
  for (OSSL_PARAM* p = numbers.get(); p->key != nullptr; ++p) {
    if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
  }
  return Owner<EVP_PKEY_free>(rsa);
}

// Writes `cert` in PEM as the file `name` (see ReplacementFile), with the
// permission bits of a new file.
bool WriteCertificate(const std::string& name, X509* cert, std::string& reason) {
  Owner<BIO_free_all> pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), cert) != 1) {
    reason = OpenSslReason("cannot encode the certificate");
    return false;
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  ReplacementFile file;
  return file.Create(name, 0666, reason) &&
         file.Write(data, size > 0 ? static_cast<size_t>(size) : 0, reason) && file.Commit(reason);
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
  const char* const bundlePath = argv[1];
  const char* const outputDir = argv[2];

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  const Providers providers;

  Owner<PKCS12_free> p12;
  {
    Owner<::fclose> file(std::fopen(bundlePath, "rbe"));
    if (!file) {
      Detail(bundlePath, std::strerror(errno));
      return Fail("Unable to file");
    }
    p12.reset(d2i_PKCS12_fp(file.get(), nullptr));
  }
  if (!p12) {
    Detail(bundlePath, "not a DER PKCS#12 bundle: " + OpenSslReason("decode error"));
    return Fail("No PKCS 12");
  }

  // A bundle made without an integrity check (a MAC) may still have
  // encrypted parts. The library's parser refuses it once a password is
  // given, where the openssl tool reads it with a warning; so the parser gets
  // a copy that carries a MAC made with the given password, and the reading
  // itself stays the library's.
  Owner<PKCS12_free> withMac;
  PKCS12* toParse = p12.get();
  if (PKCS12_mac_present(p12.get()) != 1 && !password.Text().empty()) {
    Detail(bundlePath, "warning: the bundle has no integrity check (MAC)");
    withMac.reset(static_cast<PKCS12*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12), p12.get())));
    if (!withMac ||
        PKCS12_set_mac(withMac.get(), password.Text().c_str(), -1, nullptr, 0, 1, nullptr) != 1) {
      Detail(bundlePath, "cannot parse: " + OpenSslReason("damaged bundle"));
      return Fail("Cannot parse PKCS 12");
    }
    toParse = withMac.get();
  }

  Owner<EVP_PKEY_free> key;
  Owner<X509_free> cert;
  Owner<FreeCertStack> ca;
  {
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (!PKCS12_parse(toParse, password.Text().c_str(), &k, &c, &cas)) {
      Detail(bundlePath, "cannot parse: " + OpenSslReason("wrong password or damaged bundle"));
      return Fail("Cannot parse PKCS 12");
    }
    key.reset(k);
    cert.reset(c);
    ca.reset(cas);
  }
  withMac.reset();

  // The bundle is rewritten before any output file is made; a failure after
  // this point leaves it without a password.
  if (!password.Text().empty()) {
    std::string reason;
    switch (RewriteBundleWithoutPassword(bundlePath, p12.get(), password.Text(), reason)) {
      case RewriteResult::kOk:
        break;
      case RewriteResult::kPasswordReplacement:
        Detail(bundlePath, "cannot remove the password: " + reason);
        return Fail("Password replacement");
      case RewriteResult::kCannotOpen:
        Detail(bundlePath, "cannot rewrite: " + reason);
        return Fail("Can't open new file");
      case RewriteResult::kWriteFailed:
        Detail(bundlePath, "cannot write back: " + reason);
        return Fail("A failure");
    }
  }
  p12.reset();

  X509* chosen = cert.get();
  int fromCa = 0;
  if (chosen == nullptr && sk_X509_num(ca.get()) > 0) {
    chosen = sk_X509_value(ca.get(), 0);
    fromCa = 1;
  }
  if (chosen == nullptr) {
    Detail(bundlePath, "the bundle holds no certificate");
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
  const uint32_t start_time =
      static_cast<uint32_t>(get_time_from_ASN1(X509_get0_notBefore(chosen)));
  const uint32_t end_time = static_cast<uint32_t>(get_time_from_ASN1(X509_get0_notAfter(chosen)));

  std::printf("1\n%d\n", fromCa);
  X509_NAME_print_ex_fp(stdout, X509_get_issuer_name(chosen), 0, kNameFlags);
  std::printf("\n");
  X509_NAME_print_ex_fp(stdout, X509_get_subject_name(chosen), 0, kNameFlags);
  std::printf("\n%s\n%" PRIu32 "\n%" PRIu32 "\n", common.c_str(), start_time, end_time);

  int index = 0;
  if (std::sscanf(BaseName(bundlePath).c_str(), "client.p12.%d", &index) != 1) {
    std::printf("p12unwrap: Scan for certificate index failed\n");
    cleanup();
    return 0;
  }

  // Every name is checked before the first file is written, so that a name
  // that does not fit leaves nothing half done.
  const std::string prefix = std::string(outputDir) + "/";
  const std::string suffix = "." + std::to_string(index);
  const std::string keyName = prefix + "client.key" + suffix;
  const std::string certName = prefix + "client.crt" + suffix;
  std::vector<std::string> caNames;
  for (int i = 0; i < sk_X509_num(ca.get()); ++i) {
    caNames.push_back(prefix + "ca.crt" + suffix + (i == 0 ? "" : "." + std::to_string(i)));
  }
  std::vector<const std::string*> names{&certName};
  if (key) names.push_back(&keyName);
  for (const std::string& name : caNames) names.push_back(&name);
  for (const std::string* name : names) {
    if (name->size() > kMaxOutputName) {
      return FailAfterSummary(
          *name, "the name is longer than " + std::to_string(kMaxOutputName) + " characters");
    }
  }

  std::string reason;
  if (key) {
    ReplacementFile file;
    if (!file.Create(keyName, 0600, reason) || !file.SetMode(0600, reason)) {
      return FailAfterSummary(keyName, reason);
    }
    const Owner<EVP_PKEY_free> rsa = RsaForm(key.get());
    if (!rsa) {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      Detail(bundlePath,
             std::string("the private key is ") + (type ? type : "of another type") + ", not RSA");
      // The key file is left empty, as a run that stops here has always
      // left it.
      if (!file.Commit(reason)) Detail(keyName, reason);
      return Fail("Unable to decode RSA key");
    }
    // Traditional form: the "RSA PRIVATE KEY" block the device's consumers
    // expect, followed by the same key in DER. Secure memory is wiped when
    // it is released.
    Owner<BIO_free_all> encoded(BIO_new(BIO_s_secmem()));
    if (!encoded ||
        PEM_write_bio_PrivateKey_traditional(encoded.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1 ||
        i2d_PrivateKey_bio(encoded.get(), rsa.get()) != 1) {
      return FailAfterSummary(keyName, OpenSslReason("cannot encode the key"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(encoded.get(), &data);
    if (!file.Write(data, size > 0 ? static_cast<size_t>(size) : 0, reason) ||
        !file.Commit(reason)) {
      return FailAfterSummary(keyName, reason);
    }
  }

  if (!WriteCertificate(certName, chosen, reason)) return FailAfterSummary(certName, reason);
  for (int i = 0; i < sk_X509_num(ca.get()); ++i) {
    if (!WriteCertificate(caNames[static_cast<size_t>(i)], sk_X509_value(ca.get(), i), reason)) {
      return FailAfterSummary(caNames[static_cast<size_t>(i)], reason);
    }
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
  // A file-size limit cuts a write short with an error that names the file,
  // instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = Unwrap(argc, argv);
  // The scripts read the summary: a run whose standard output was lost did
  // not succeed.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "p12unwrap: standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return 1;
  }
  return status;
}

}  // namespace qv::p12unwrap
