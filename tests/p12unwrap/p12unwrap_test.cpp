// Whole-program tests: bundles, keys and certificates are made by the openssl
// command-line tool in a temporary directory, the built p12unwrap runs on
// them as a child process, and its files are checked with openssl again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "p12unwrap/owners.h"
#include "tests/support/child_process.h"
#include "tests/support/device_required.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::ChildOptions;
using qv::testing::ChildResult;
using qv::testing::ReadWholeFile;
using qv::testing::RunChild;

const std::string kProgram = P12UNWRAP_PATH;
// Empty on the host; for a cross build, the runner that starts target programs.
const std::string kEmulator = QV_TARGET_EMULATOR;
// The openssl tool is always a program of this machine.
const std::string kOpenssl = OPENSSL_CLI_PATH;
const std::string kPassword = "s3cret";

// The summary of the CA-signed client certificate. Its validity runs from
// 1950 (before 1970: printed as the wrapped unsigned 32-bit value) to the
// end of 2049 (past the signed 32-bit range).
const std::string kClientSummaryTail =
    "O=Example Net, CN=Example Root CA\n"
    "C=DE, O=Example Net, CN=gw/primary\n"
    "gw\n"
    "3663815296\n"
    "2524607999\n";
const std::string kOwnCertSummary = "1\n0\n" + kClientSummaryTail;
const std::string kCaCertSummary = "1\n1\n" + kClientSummaryTail;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.flush()) << path;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs openssl with `args`; the result's output is its standard output.
ChildResult Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), args.begin(), args.end());
  // A cross build points OPENSSL_MODULES at the target's modules, which this
  // machine's openssl cannot load.
  ChildOptions options;
  options.unset = {"OPENSSL_MODULES"};
  return RunChild(argv, options);
}

// Keys, certificates and bundles shared by every test of the suite.
class P12UnwrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char base[] = "/tmp/p12unwrap-test-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      setupError_ = "mkdtemp failed";
      return;
    }
    // Some tests run the program as an unprivileged user.
    chmod(base, 0755);
    dir_ = base;
    setupError_ = MakeFixtures();
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = dir_ + "/" + info->name();
    out_ = work_ + "/out";
    fs::create_directories(out_);
    chmod(work_.c_str(), 0755);
    chmod(out_.c_str(), 0777);
  }

  static std::string Fixture(const std::string& name) { return dir_ + "/" + name; }

  // Copies fixture bundle `name` into this test's directory as `as`.
  std::string PlaceBundle(const std::string& name, const std::string& as) {
    const std::string path = work_ + "/" + as;
    WriteFile(path, ReadWholeFile(Fixture(name)));
    chmod(path.c_str(), 0644);
    return path;
  }

  static std::vector<std::string> ProgramArgv() {
    if (kEmulator.empty()) return {kProgram};
    return {kEmulator, kProgram};
  }

  static ChildResult Unwrap(const std::vector<std::string>& args,
                            const ChildOptions& options = {}) {
    std::vector<std::string> argv = ProgramArgv();
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, options);
  }

  // True when `bundle` opens with `password`; *dump receives the contents.
  // Legacy bundles keep their RC2/3DES encryption, which openssl reads only
  // with -legacy.
  static bool OpensWith(const std::string& bundle, const std::string& password,
                        std::string* dump = nullptr, bool legacy = false) {
    std::vector<std::string> args{"pkcs12", "-in", bundle, "-passin", "pass:" + password, "-nodes"};
    if (legacy) args.push_back("-legacy");
    ChildResult r = Openssl(args);
    if (dump != nullptr) *dump = r.out;
    return r.exited && r.status == 0;
  }

  static std::string dir_;
  static std::string setupError_;
  static bool legacyAvailable_;
  std::string work_;
  std::string out_;

 private:
  static std::string MakeFixtures() {
    const std::string d = dir_ + "/";
    WriteFile(d + "ca.cnf",
              "[ ca ]\ndefault_ca = local\n"
              "[ local ]\ndatabase = " +
                  d + "index.txt\nnew_certs_dir = " + d + "\nserial = " + d +
                  "serial\ndefault_md = sha256\npolicy = any\n"
                  "unique_subject = no\n"
                  "[ any ]\ncommonName = optional\n");
    WriteFile(d + "index.txt", "");
    WriteFile(d + "serial", "01\n");
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
         d + "ca.pem", "-subj", "/O=Example Net/CN=Example Root CA", "-days", "3650"},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "sub.key", "-out",
         d + "sub.pem", "-subj", "/CN=Example Issuing CA", "-days", "3650"},
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         d + "client.key"},
        {"req", "-new", "-key", d + "client.key", "-out", d + "client.csr", "-subj",
         "/C=DE/O=Example Net/CN=gw\\/primary"},
        {"ca", "-config", d + "ca.cnf", "-batch", "-notext", "-preserveDN", "-cert", d + "ca.pem",
         "-keyfile", d + "ca.key", "-in", d + "client.csr", "-out", d + "client.pem", "-startdate",
         "500101000000Z", "-enddate", "20491231235959Z"},
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         d + "ec.key"},
        {"req", "-x509", "-key", d + "ec.key", "-out", d + "ec.pem", "-subj", "/CN=ec-gateway",
         "-days", "30"},
        {"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         d + "pss.key"},
        {"req", "-x509", "-key", d + "pss.key", "-out", d + "pss.pem", "-subj", "/CN=pss-gateway",
         "-days", "30"},
        {"req", "-x509", "-key", d + "client.key", "-out", d + "nocn.pem", "-subj", "/O=No Name",
         "-days", "30"},
        {"req", "-x509", "-key", d + "client.key", "-out", d + "emptycn.pem", "-subj",
         "/O=Example Net/CN=\\/x", "-days", "30"},
    };
    for (const auto& step : steps) {
      ChildResult r = Openssl(step);
      if (!r.exited || r.status != 0) return "openssl " + step[0] + " failed: " + r.err;
    }
    WriteFile(d + "cas.pem", ReadWholeFile(d + "ca.pem") + ReadWholeFile(d + "sub.pem"));

    struct Bundle {
      std::string name;
      std::vector<std::string> args;
    };
    std::vector<Bundle> bundles = {
        {"full.p12",
         {"-inkey", d + "client.key", "-in", d + "client.pem", "-certfile", d + "cas.pem", "-name",
          "gateway", "-caname", "Root One", "-caname", "Issuing", "-CSP", "Example CSP", "-keysig",
          "-passout", "pass:" + kPassword}},
        // No integrity check, but a password on the key.
        {"nomac.p12",
         {"-nomac", "-inkey", d + "client.key", "-in", d + "client.pem", "-certfile", d + "ca.pem",
          "-name", "gateway", "-passout", "pass:" + kPassword}},
        {"plain.p12",
         {"-inkey", d + "client.key", "-in", d + "client.pem", "-certfile", d + "ca.pem",
          "-passout", "pass:"}},
        {"certs.p12",
         {"-nokeys", "-in", d + "client.pem", "-certfile", d + "ca.pem", "-passout", "pass:"}},
        {"keyonly.p12", {"-nocerts", "-inkey", d + "client.key", "-passout", "pass:"}},
        {"ec.p12", {"-inkey", d + "ec.key", "-in", d + "ec.pem", "-passout", "pass:"}},
        {"pss.p12", {"-inkey", d + "pss.key", "-in", d + "pss.pem", "-passout", "pass:"}},
        {"nocn.p12", {"-inkey", d + "client.key", "-in", d + "nocn.pem", "-passout", "pass:"}},
        {"emptycn.p12",
         {"-inkey", d + "client.key", "-in", d + "emptycn.pem", "-passout", "pass:"}},
    };
    // Legacy bundles need the legacy module twice: for openssl to make them,
    // and for the program, which uses this process's OpenSSL build.
    ChildResult probe = Openssl({"list", "-providers", "-provider", "legacy"});
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    legacyAvailable_ = probe.exited && probe.status == 0 && legacy != nullptr;
    struct Unload {
      OSSL_PROVIDER* provider;
      ~Unload() {
        if (provider != nullptr) OSSL_PROVIDER_unload(provider);
      }
    } unload{legacy};
    if (legacyAvailable_) {
      bundles.push_back({"legacy.p12",
                         {"-legacy", "-inkey", d + "client.key", "-in", d + "client.pem",
                          "-certfile", d + "ca.pem", "-name", "gateway", "-CSP", "Example CSP",
                          "-passout", "pass:" + kPassword}});
    }
    for (const Bundle& b : bundles) {
      std::vector<std::string> args{"pkcs12", "-export", "-out", d + b.name};
      args.insert(args.end(), b.args.begin(), b.args.end());
      ChildResult r = Openssl(args);
      if (!r.exited || r.status != 0) return "making " + b.name + " failed: " + r.err;
    }

    // The openssl tool puts one key in a bundle; bundles with two are made
    // with the library.
    struct TwoKeyBundle {
      std::string name;
      bool legacy;
      std::string secondPassword;
    };
    std::vector<TwoKeyBundle> twoKey = {
        {"twokeys.p12", false, kPassword},
        // The second key does not open with the bundle's password; the
        // library's parser reads only the first key, so the bundle unpacks.
        {"stuck.p12", false, "another password"},
    };
    if (legacyAvailable_) twoKey.push_back({"twokeys-legacy.p12", true, kPassword});
    for (const TwoKeyBundle& b : twoKey) {
      const std::string error = MakeTwoKeyBundle(d + b.name, b.legacy, b.secondPassword);
      if (!error.empty()) return "making " + b.name + " failed: " + error;
    }
    return "";
  }

  // Keys and certificates `client` and `ca`, each pair with its friendly
  // name and local key id, the first key with a CSP name as well: the
  // certificates in an encrypted safe, the keys shrouded in a plain one.
  // Modern: AES-256 (PBES2) and an HMAC-SHA256 check; legacy: RC2 for the
  // certificates, 3DES for the keys and HMAC-SHA1.
  static std::string MakeTwoKeyBundle(const std::string& path, bool legacy,
                                      const std::string& secondPassword) {
    using qv::p12unwrap::FreePkcs7Stack;
    using qv::p12unwrap::FreeSafeBagStack;
    using qv::upgrader::utils::Owner;
    auto readKey = [](const std::string& file) {
      Owner<BIO_free_all> bio(BIO_new_file(file.c_str(), "r"));
      return Owner<EVP_PKEY_free>(
          bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    };
    auto readCert = [](const std::string& file) {
      Owner<BIO_free_all> bio(BIO_new_file(file.c_str(), "r"));
      return Owner<X509_free>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                  : nullptr);
    };
    const Owner<EVP_PKEY_free> keys[2] = {readKey(dir_ + "/client.key"), readKey(dir_ + "/ca.key")};
    const Owner<X509_free> certs[2] = {readCert(dir_ + "/client.pem"), readCert(dir_ + "/ca.pem")};
    const char* names[2] = {"gateway", "backup"};
    const std::string passwords[2] = {kPassword, secondPassword};
    const int keyNid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    const int certNid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;

    Owner<FreeSafeBagStack> certBags(sk_PKCS12_SAFEBAG_new_null());
    Owner<FreeSafeBagStack> keyBags(sk_PKCS12_SAFEBAG_new_null());
    for (int i = 0; i < 2; ++i) {
      if (!keys[i] || !certs[i]) return "cannot read the keys and certificates";
      unsigned char id[1] = {static_cast<unsigned char>(i + 1)};
      STACK_OF(PKCS12_SAFEBAG)* bags = certBags.get();
      PKCS12_SAFEBAG* bag = PKCS12_add_cert(&bags, certs[i].get());
      if (bag == nullptr || !PKCS12_add_friendlyname_utf8(bag, names[i], -1) ||
          !PKCS12_add_localkeyid(bag, id, 1)) {
        return "cannot add a certificate";
      }
      bags = keyBags.get();
      bag = PKCS12_add_key(&bags, keys[i].get(), 0, 2048, keyNid, passwords[i].c_str());
      if (bag == nullptr || !PKCS12_add_friendlyname_utf8(bag, names[i], -1) ||
          !PKCS12_add_localkeyid(bag, id, 1) ||
          (i == 0 && !PKCS12_add_CSPName_asc(bag, "Example CSP", -1))) {
        return "cannot add a key";
      }
    }
    Owner<FreePkcs7Stack> safes(sk_PKCS7_new_null());
    STACK_OF(PKCS7)* s = safes.get();
    if (!PKCS12_add_safe(&s, certBags.get(), certNid, 2048, kPassword.c_str()) ||
        !PKCS12_add_safe(&s, keyBags.get(), -1, 0, nullptr)) {
      return "cannot add the safes";
    }
    Owner<PKCS12_free> p12(PKCS12_add_safes(safes.get(), 0));
    if (!p12 || !PKCS12_set_mac(p12.get(), kPassword.c_str(), -1, nullptr, 0, 2048,
                                legacy ? EVP_sha1() : EVP_sha256())) {
      return "cannot finish the bundle";
    }
    Owner<BIO_free_all> out(BIO_new_file(path.c_str(), "wb"));
    if (!out || i2d_PKCS12_bio(out.get(), p12.get()) != 1) return "cannot write the bundle";
    return "";
  }
};

std::string P12UnwrapTest::dir_;
std::string P12UnwrapTest::setupError_;
bool P12UnwrapTest::legacyAvailable_ = false;

TEST_F(P12UnwrapTest, UnpacksProtectedBundleIntoIndexedFiles) {
  const std::string bundle = PlaceBundle("full.p12", "client.p12.5");
  ChildOptions options;
  options.umaskBits = 0;  // the key file must not depend on the caller's umask
  ChildResult r = Unwrap({bundle, out_, kPassword}, options);

  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kOwnCertSummary);
  EXPECT_EQ(ListDir(out_),
            (std::vector<std::string>{"ca.crt.5", "ca.crt.5.1", "client.crt.5", "client.key.5"}));
  EXPECT_EQ(ModeOf(out_ + "/client.key.5"), 0600u);
  EXPECT_EQ(ReadWholeFile(out_ + "/client.crt.5"), ReadWholeFile(Fixture("client.pem")));
  EXPECT_EQ(ReadWholeFile(out_ + "/ca.crt.5"), ReadWholeFile(Fixture("ca.pem")));
  EXPECT_EQ(ReadWholeFile(out_ + "/ca.crt.5.1"), ReadWholeFile(Fixture("sub.pem")));
}

TEST_F(P12UnwrapTest, KeyFileHoldsPemRsaKeyFollowedByTheSameKeyInDer) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.2");
  ChildResult r = Unwrap({bundle, out_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string key = ReadWholeFile(out_ + "/client.key.2");
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n";
  const std::string end = "-----END RSA PRIVATE KEY-----\n";
  ASSERT_EQ(key.compare(0, begin.size(), begin), 0) << key.substr(0, 40);
  const size_t pemEnd = key.find(end);
  ASSERT_NE(pemEnd, std::string::npos);
  WriteFile(work_ + "/part.pem", key.substr(0, pemEnd + end.size()));
  WriteFile(work_ + "/part.der", key.substr(pemEnd + end.size()));

  const ChildResult original = Openssl({"pkey", "-in", Fixture("client.key")});
  const ChildResult pem = Openssl({"pkey", "-in", work_ + "/part.pem"});
  const ChildResult der = Openssl({"pkey", "-inform", "DER", "-in", work_ + "/part.der"});
  ASSERT_EQ(original.status, 0) << original.err;
  EXPECT_EQ(pem.out, original.out) << pem.err;
  EXPECT_EQ(der.out, original.out) << der.err;
}

TEST_F(P12UnwrapTest, ReplacesProtectedBundleWithPasswordFreeOne) {
  const std::string bundle = PlaceBundle("full.p12", "client.p12.1");
  chmod(bundle.c_str(), 0640);
  ChildResult r = Unwrap({bundle, out_, kPassword});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string dump;
  EXPECT_TRUE(OpensWith(bundle, "", &dump));
  EXPECT_FALSE(OpensWith(bundle, kPassword));
  // Key, own certificate and both CA certificates survive with their names.
  EXPECT_NE(dump.find("BEGIN PRIVATE KEY"), std::string::npos) << dump;
  EXPECT_NE(dump.find(ReadWholeFile(Fixture("client.pem"))), std::string::npos);
  EXPECT_NE(dump.find(ReadWholeFile(Fixture("ca.pem"))), std::string::npos);
  EXPECT_NE(dump.find(ReadWholeFile(Fixture("sub.pem"))), std::string::npos);
  size_t gatewayNames = 0;
  for (size_t at = dump.find("friendlyName: gateway"); at != std::string::npos;
       at = dump.find("friendlyName: gateway", at + 1)) {
    ++gatewayNames;
  }
  EXPECT_EQ(gatewayNames, 2u) << dump;  // key bag and certificate bag
  EXPECT_NE(dump.find("friendlyName: Root One"), std::string::npos) << dump;
  EXPECT_NE(dump.find("friendlyName: Issuing"), std::string::npos) << dump;

  EXPECT_EQ(ModeOf(bundle), 0640u);
  EXPECT_EQ(ListDir(work_), (std::vector<std::string>{"client.p12.1", "out"}));
}

TEST_F(P12UnwrapTest, ReplacesTargetOfLinkedBundleAndKeepsTheLink) {
  const std::string target = PlaceBundle("full.p12", "stored.p12");
  const std::string link = work_ + "/client.p12.1";
  ASSERT_EQ(symlink("stored.p12", link.c_str()), 0);
  ChildResult r = Unwrap({link, out_, kPassword});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(OpensWith(target, ""));
}

TEST_F(P12UnwrapTest, EmptyPasswordLeavesBundleUntouchedInEveryTimeZone) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.3");
  const std::string before = ReadWholeFile(bundle);
  for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "LHST-10:30LHDT-11,M10.1.0,M4.1.0"}) {
    ChildOptions options;
    options.env = {std::string("TZ=") + tz};
    ChildResult r = Unwrap({bundle, out_}, options);
    EXPECT_EQ(r.status, 0) << tz << ": " << r.err;
    EXPECT_EQ(r.out, kOwnCertSummary) << tz;
  }
  EXPECT_EQ(ReadWholeFile(bundle), before);
}

TEST_F(P12UnwrapTest, BundleWithoutOwnCertificateUsesFirstCaCertificate) {
  // Without a key the bundle's certificates all come out as CA certificates.
  const std::string bundle = PlaceBundle("certs.p12", "client.p12.8");
  ChildResult r = Unwrap({bundle, out_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCaCertSummary);
  EXPECT_EQ(ListDir(out_), (std::vector<std::string>{"ca.crt.8", "ca.crt.8.1", "client.crt.8"}));
  EXPECT_EQ(ReadWholeFile(out_ + "/client.crt.8"), ReadWholeFile(Fixture("client.pem")));
  EXPECT_EQ(ReadWholeFile(out_ + "/ca.crt.8"), ReadWholeFile(Fixture("client.pem")));
  EXPECT_EQ(ReadWholeFile(out_ + "/ca.crt.8.1"), ReadWholeFile(Fixture("ca.pem")));
}

TEST_F(P12UnwrapTest, UnpacksLegacyBundle) {
  if (!legacyAvailable_) {
    GTEST_SKIP() << "no legacy provider module here (openssl's or the program's)";
  }
  const std::string bundle = PlaceBundle("legacy.p12", "client.p12.6");
  ChildResult r = Unwrap({bundle, out_, kPassword});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kOwnCertSummary);
  EXPECT_EQ(ListDir(out_), (std::vector<std::string>{"ca.crt.6", "client.crt.6", "client.key.6"}));
  EXPECT_TRUE(OpensWith(bundle, "", nullptr, true));
}

TEST_F(P12UnwrapTest, ModernBundleNeedsNoLegacyModule) {
  const std::string emptyModules = work_ + "/no-modules";
  fs::create_directories(emptyModules);
  ChildOptions options;
  options.env = {"OPENSSL_MODULES=" + emptyModules};

  const std::string bundle = PlaceBundle("full.p12", "client.p12.4");
  ChildResult r = Unwrap({bundle, out_, kPassword}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kOwnCertSummary);

  if (legacyAvailable_) {
    const std::string old = PlaceBundle("legacy.p12", "client.p12.7");
    ChildResult legacy = Unwrap({old, out_, kPassword}, options);
    EXPECT_EQ(legacy.status, 1);
    EXPECT_EQ(legacy.out, "Cannot parse PKCS 12\n0\n");
  }
}

TEST_F(P12UnwrapTest, FailuresPrintMessageAndMarkerAndWriteNothing) {
  const std::string full = PlaceBundle("full.p12", "client.p12.1");
  const std::string garbage = work_ + "/client.p12.2";
  WriteFile(garbage, "this is not DER\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {"no arguments", {}, "Argument count failed\n0\n"},
      {"one argument", {full}, "Argument count failed\n0\n"},
      {"missing bundle", {work_ + "/client.p12.9", out_}, "Unable to file\n0\n"},
      {"not PKCS#12", {garbage, out_}, "No PKCS 12\n0\n"},
      {"wrong password", {full, out_, "wrong"}, "Cannot parse PKCS 12\n0\n"},
      {"no password given", {full, out_}, "Cannot parse PKCS 12\n0\n"},
      // The password only counts with exactly three arguments.
      {"password among five", {full, out_, kPassword, "extra"}, "Cannot parse PKCS 12\n0\n"},
      {"key only", {PlaceBundle("keyonly.p12", "client.p12.3"), out_}, "Another error\n0\n"},
      {"no common name", {PlaceBundle("nocn.p12", "client.p12.4"), out_}, "Cannot find CN\n0\n"},
      {"empty common name",
       {PlaceBundle("emptycn.p12", "client.p12.5"), out_},
       "Cannot find thing after CN\n0\n"},
  };
  const std::string fullBytes = ReadWholeFile(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = Unwrap(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(ListDir(out_).empty());
  }
  EXPECT_EQ(ReadWholeFile(full), fullBytes);
}

TEST_F(P12UnwrapTest, BundleNameWithoutIndexPrintsSummaryAndWritesNothing) {
  const std::string bundle = PlaceBundle("full.p12", "gateway.p12");
  ChildResult r = Unwrap({bundle, out_, kPassword});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOwnCertSummary + "p12unwrap: Scan for certificate index failed\n");
  EXPECT_TRUE(ListDir(out_).empty());
  EXPECT_TRUE(OpensWith(bundle, ""));  // the rewrite comes first
}

TEST_F(P12UnwrapTest, NonRsaKeyFailsAfterSummaryLeavingEmptyKeyFile) {
  const std::string bundle = PlaceBundle("ec.p12", "client.p12.2");
  ChildResult r = Unwrap({bundle, out_});
  EXPECT_EQ(r.status, 1);
  const std::string head = "1\n0\nCN=ec-gateway\nCN=ec-gateway\nec-gateway\n";
  const std::string tail = "\nUnable to decode RSA key\n0\n";
  ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9);
  EXPECT_EQ(ListDir(out_), std::vector<std::string>{"client.key.2"});
  EXPECT_EQ(fs::file_size(out_ + "/client.key.2"), 0u);
}

TEST_F(P12UnwrapTest, ExistingKeyFileIsNarrowedToOwnerOnly) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.3");
  const std::string key = out_ + "/client.key.3";
  WriteFile(key, "old contents that are longer than nothing\n");
  chmod(key.c_str(), 0644);
  ChildResult r = Unwrap({bundle, out_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ReadWholeFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
}

// What another user can plant at an output name in a directory they can
// write: a link to a file of root's, a FIFO (nobody reading, or they read
// from it), a file they keep open. Each is replaced by a file of the tool's
// own; nothing reaches them, and the tool does not wait on a FIFO.
TEST_F(P12UnwrapTest, PlantedOutputNamesAreReplacedByFilesOfTheToolsOwn) {
  const std::string victim = work_ + "/victim";
  WriteFile(victim, "keep me\n");
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.3");
  const struct {
    const char* name;
    mode_t mode;
    std::string contents;
  } outputs[] = {
      {"client.key.3", 0600, ""},
      {"client.crt.3", 0644, ReadWholeFile(Fixture("client.pem"))},
      {"ca.crt.3", 0644, ReadWholeFile(Fixture("ca.pem"))},
  };
  for (const auto& output : outputs) {
    for (const char* kind : {"link", "fifo", "read fifo", "open file"}) {
      SCOPED_TRACE(std::string(output.name) + " planted as " + kind);
      fs::remove_all(out_);
      fs::create_directories(out_);
      chmod(out_.c_str(), 0777);
      const std::string planted = out_ + "/" + output.name;
      const std::string k = kind;
      int held = -1;  // the planter's end of the FIFO or the file
      if (k == "link") {
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
      } else if (k == "open file") {
        WriteFile(planted, "");
        chmod(planted.c_str(), 0666);
        held = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
      } else {
        ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        if (k == "read fifo") {
          held = open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(held, 0);
        }
      }
      ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);

      ChildOptions options;
      options.timeoutMs = 60000;
      ChildResult r = Unwrap({bundle, out_}, options);
      EXPECT_FALSE(r.timedOut) << "the program waited on the planted " << kind;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kOwnCertSummary);

      struct stat st {};
      ASSERT_EQ(lstat(planted.c_str(), &st), 0);
      if (!S_ISREG(st.st_mode)) {
        ADD_FAILURE() << "the planted " << kind << " is still there";
        if (held >= 0) close(held);
        continue;
      }
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, output.mode);
      const std::string written = ReadWholeFile(planted);
      if (output.contents.empty()) {
        EXPECT_EQ(written.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
      } else {
        EXPECT_EQ(written, output.contents);
      }
      EXPECT_EQ(ReadWholeFile(victim), "keep me\n");
      if (held >= 0) {
        char byte = 0;
        EXPECT_LE(read(held, &byte, 1), 0) << "the planted " << kind << " got data";
        close(held);
      }
      EXPECT_EQ(ListDir(out_),
                (std::vector<std::string>{"ca.crt.3", "client.crt.3", "client.key.3"}));
    }
  }
}

TEST_F(P12UnwrapTest, FailedRewriteKeepsOriginalBundle) {
  // Permission cases need an unprivileged caller; as root the child drops to
  // nobody.
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    mode_t dirMode;
    mode_t bundleMode;
    long long sizeLimit;
    const char* out;
  };
  const Case cases[] = {
      {"write fails", 0755, 0644, 64, "A failure\n0\n"},
      {"directory not writable", 0555, 0666, -1, "Can't open new file\n0\n"},
      {"bundle read-only", 0777, 0444, -1, "Can't open new file\n0\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = work_ + "/case" + std::to_string(n++);
    fs::create_directories(dir);
    const std::string bundle = dir + "/client.p12.1";
    WriteFile(bundle, ReadWholeFile(Fixture("full.p12")));
    chmod(bundle.c_str(), c.bundleMode);
    chmod(dir.c_str(), c.dirMode);
    const std::string before = ReadWholeFile(bundle);

    ChildOptions options;
    options.fileSizeLimit = c.sizeLimit;
    options.asNobody = root && c.sizeLimit < 0;
    ChildResult r = Unwrap({bundle, out_, kPassword}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(ReadWholeFile(bundle), before);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"client.p12.1"});  // no temporary left
    EXPECT_TRUE(ListDir(out_).empty());
    chmod(dir.c_str(), 0755);
  }
}

// The password comes off and nothing else changes: openssl shows the same
// safes, schemes, iteration counts, bags, attributes and keys before (with
// the password) and after (with the empty one).
TEST_F(P12UnwrapTest, RemovingThePasswordKeepsEveryBagAndAttribute) {
  struct Case {
    const char* fixture;
    bool legacy;
    int keys;
  };
  std::vector<Case> cases = {
      {"full.p12", false, 1},
      {"twokeys.p12", false, 2},
      {"nomac.p12", false, 1},
  };
  if (legacyAvailable_) {
    cases.push_back({"legacy.p12", true, 1});
    cases.push_back({"twokeys-legacy.p12", true, 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bundle = PlaceBundle(c.fixture, "client.p12.4");
    auto info = [&](const std::string& password) {
      std::vector<std::string> args{"pkcs12", "-info",   "-nodes",          "-in",
                                    bundle,   "-passin", "pass:" + password};
      if (c.legacy) args.push_back("-legacy");
      return Openssl(args);
    };
    const ChildResult before = info(kPassword);
    ASSERT_EQ(before.status, 0) << before.err;
    // The scheme of each safe and bag goes to standard error, the bags'
    // attributes and contents to standard output.
    size_t keys = 0;
    for (size_t at = before.err.find("Shrouded Keybag"); at != std::string::npos;
         at = before.err.find("Shrouded Keybag", at + 1)) {
      ++keys;
    }
    ASSERT_EQ(keys, static_cast<size_t>(c.keys)) << before.err;

    fs::remove_all(out_);
    fs::create_directories(out_);
    ChildResult r = Unwrap({bundle, out_, kPassword});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOwnCertSummary);
    EXPECT_TRUE(fs::exists(out_ + "/client.key.4"));
    EXPECT_TRUE(fs::exists(out_ + "/client.crt.4"));

    const ChildResult after = info("");
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, before.err);
    EXPECT_NE(info(kPassword).status, 0);
  }
}

TEST_F(P12UnwrapTest, BagThatCannotBeCarriedOverLeavesTheBundleAsItWas) {
  const std::string bundle = PlaceBundle("stuck.p12", "client.p12.4");
  const std::string before = ReadWholeFile(bundle);
  ChildResult r = Unwrap({bundle, out_, kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Password replacement\n0\n");
  EXPECT_NE(r.err.find("does not open with the password"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWholeFile(bundle), before);
  EXPECT_EQ(ListDir(work_), (std::vector<std::string>{"client.p12.4", "out"}));
  EXPECT_TRUE(ListDir(out_).empty());
}

// Output names are at most 255 characters; a longer one is refused, never
// cut (cut, the names of different files come out the same).
TEST_F(P12UnwrapTest, OutputNamesThatDoNotFitAreRefused) {
  // The longest names are client.key.5 and client.crt.5, 13 characters after
  // the directory.
  for (const size_t length : {242u, 243u, 250u, 253u}) {
    SCOPED_TRACE("directory of " + std::to_string(length) + " characters");
    std::string dir = work_ + "/d" + std::to_string(length);
    while (dir.size() < length) {
      const size_t room = length - dir.size();
      dir += room == 1 ? std::string("y") : "/" + std::string(std::min<size_t>(room - 1, 100), 'x');
    }
    ASSERT_EQ(dir.size(), length);
    fs::create_directories(dir);
    const std::string bundle = PlaceBundle("full.p12", "client.p12.5");

    ChildResult r = Unwrap({bundle, dir, kPassword});
    if (length + 13 <= 255) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kOwnCertSummary);
      EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"ca.crt.5", "ca.crt.5.1", "client.crt.5",
                                                        "client.key.5"}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, kOwnCertSummary + "0\n");
      EXPECT_NE(r.err.find("longer than 255 characters"), std::string::npos) << r.err;
      EXPECT_TRUE(ListDir(dir).empty());
    }
  }
}

// An output that is not written is a failure: the file and the reason on
// standard error, the marker after the summary, status 1.
TEST_F(P12UnwrapTest, OutputsThatCannotBeWrittenFailTheRun) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.2");
  const std::string notADir = work_ + "/file";
  WriteFile(notADir, "");
  const std::string readOnly = work_ + "/read-only";
  fs::create_directories(readOnly);
  chmod(readOnly.c_str(), 0555);

  struct Case {
    const char* what;
    std::string dir;
    ChildOptions options;
    const char* file;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"missing directory", work_ + "/missing", {}, "client.key.2", "No such file or directory"});
  cases.push_back({"not a directory", notADir, {}, "client.key.2", "Not a directory"});
  ChildOptions asNobody;
  asNobody.asNobody = geteuid() == 0;  // root may write anywhere
  cases.push_back(
      {"directory not writable", readOnly, asNobody, "client.key.2", "Permission denied"});
  ChildOptions sizeLimit;
  sizeLimit.fileSizeLimit = 1000;
  cases.push_back({"file size limit", out_, sizeLimit, "client.key.2", "File too large"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = Unwrap({bundle, c.dir}, c.options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, kOwnCertSummary + "0\n");
    const std::string expected = c.dir + "/" + c.file + ": ";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  EXPECT_TRUE(ListDir(out_).empty());
  EXPECT_TRUE(ListDir(readOnly).empty());
}

TEST_F(P12UnwrapTest, CertificateOnAFullDeviceFailsTheRun) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.2");
  // One page: the key file fits, the certificate finds the device full.
  ChildOptions options;
  options.tmpfsAt = out_;
  options.tmpfsOptions = "size=4k,mode=0777";
  ChildResult r = Unwrap({bundle, out_}, options);
  if (r.status == qv::testing::kNoPrivateMount) {
    QV_SKIP_WITHOUT_DEVICE("cannot mount a small tmpfs in a private mount namespace here");
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kOwnCertSummary + "0\n");
  EXPECT_NE(r.err.find(out_ + "/client.crt.2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST_F(P12UnwrapTest, LostStandardOutputFailsTheRun) {
  const std::string bundle = PlaceBundle("plain.p12", "client.p12.2");
  ChildOptions options;
  options.stdoutPath = "/dev/full";
  ChildResult r = Unwrap({bundle, out_}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos) << r.err;
}

TEST_F(P12UnwrapTest, RsaPssKeyIsWrittenInItsRsaForm) {
  const std::string bundle = PlaceBundle("pss.p12", "client.p12.6");
  ChildResult r = Unwrap({bundle, out_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("1\n0\nCN=pss-gateway\nCN=pss-gateway\npss-gateway\n", 0), 0u) << r.out;

  const std::string key = ReadWholeFile(out_ + "/client.key.6");
  const std::string end = "-----END RSA PRIVATE KEY-----\n";
  ASSERT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << key.substr(0, 40);
  const size_t pemEnd = key.find(end);
  ASSERT_NE(pemEnd, std::string::npos);
  WriteFile(work_ + "/part.pem", key.substr(0, pemEnd + end.size()));
  WriteFile(work_ + "/part.der", key.substr(pemEnd + end.size()));
  const ChildResult original = Openssl({"rsa", "-in", Fixture("pss.key"), "-noout", "-text"});
  const ChildResult pem = Openssl({"rsa", "-in", work_ + "/part.pem", "-noout", "-text"});
  const ChildResult der =
      Openssl({"rsa", "-inform", "DER", "-in", work_ + "/part.der", "-noout", "-text"});
  ASSERT_EQ(original.status, 0) << original.err;
  // The same numbers; what the RSA form leaves out is the PSS restriction.
  EXPECT_EQ(pem.out, original.out.substr(0, original.out.find("No PSS parameter"))) << pem.err;
  EXPECT_EQ(der.out, pem.out) << der.err;
}

TEST_F(P12UnwrapTest, PasswordIsWipedFromCommandLine) {
  if (!kEmulator.empty()) {
    GTEST_SKIP() << "under the emulator /proc shows the emulator's own command line";
  }
  // The bundle is a FIFO, so the program waits in its first read; by then it
  // has read the password and its command line can be inspected.
  const std::string bundle = work_ + "/client.p12.4";
  ASSERT_EQ(mkfifo(bundle.c_str(), 0644), 0);
  const std::string secret = "pass-on-the-command-line";
  const std::string bytes = [&] {
    // A bundle with this test's own password.
    ChildResult made =
        Openssl({"pkcs12", "-export", "-inkey", Fixture("client.key"), "-in", Fixture("client.pem"),
                 "-passout", "pass:" + secret, "-out", work_ + "/made.p12"});
    EXPECT_EQ(made.status, 0) << made.err;
    return ReadWholeFile(work_ + "/made.p12");
  }();

  qv::testing::Child child;
  std::string error;
  ASSERT_TRUE(child.Start({kProgram, bundle, out_, secret}, {}, error)) << error;
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((fd = open(bundle.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    ASSERT_EQ(errno, ENXIO);
    ASSERT_FALSE(child.HasExited()) << "the program ended before reading the bundle";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(child.Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(bundle), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);

  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  ChildResult r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kOwnCertSummary);
}

}  // namespace
