#pragma once
// A key in a software token (SoftHSM), for tests of signing with a key that
// only the token uses: the token lives in a directory of this process, and
// the openssl command reaches it through the PKCS#11 engine. Our programs
// never load the engine; only the openssl command in a test does. Made once
// per test process; Ok() tells whether the token could be initialised and
// Why() why not.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/signing_keys.h"

namespace qv::testing {

class SoftwareToken {
 public:
  static const SoftwareToken& Get() {
    static const SoftwareToken token;
    return token;
  }

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  // The token's private key, with its PIN, as the engine names it.
  static std::string KeyUri() {
    return "pkcs11:token=qv-test;object=release;type=private?pin-value=4711";
  }
  // The key's certificate, issued by the release intermediate of
  // SigningKeys (inter.pem), with that set's leaf extensions.
  std::string Certificate() const { return dir_ + "/token-signer.pem"; }
  // Runs `openssl ARGUMENTS` with the token's configuration (the engine
  // prints a line of its own on standard error, so that goes to `log`).
  bool Openssl(const std::string& arguments, const std::string& log) const {
    return Run("openssl " + arguments + " </dev/null >>'" + log + "' 2>&1");
  }

 private:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

  SoftwareToken() {
    const SigningKeys& keys = SigningKeys::Get();
    struct stat st {};
    if (!keys.Ok()) {
      why_ = "the openssl command could not make the test certificates";
      return;
    }
    if (::stat(kModule, &st) != 0) {
      why_ = std::string("no SoftHSM module at ") + kModule + " (./dev.sh deps installs softhsm2)";
      return;
    }
    char name[] = "/var/tmp/qv-token-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      why_ = "no directory for the token";
      return;
    }
    dir_ = name;
    ::mkdir((dir_ + "/tokens").c_str(), 0700);
    std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_ << "/tokens\n"
                                           << "objectstore.backend = file\nlog.level = ERROR\n";
    const std::string log = dir_ + "/log";
    // The key is made here and imported: SoftHSM's own tool only imports.
    // From then on only the token signs with it.
    if (!Run("softhsm2-util --init-token --free --label qv-test --so-pin 0000 --pin 4711 >'" + log +
             "' 2>&1")) {
      why_ = "the software token could not be initialised (softhsm2-util --init-token failed)";
      return;
    }
    ok_ =
        Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem >>log 2>&1") &&
        Run("openssl pkcs8 -topk8 -nocrypt -in key.pem -out key.p8 >>log 2>&1") &&
        Run("softhsm2-util --import key.p8 --token qv-test --label release --id 01 --pin 4711 >>log 2>&1") &&
        Run("rm -f key.pem key.p8") &&
        Openssl("req -new -engine pkcs11 -keyform engine -key '" + KeyUri() +
                    "' -subj '/O=Maker/CN=Token Signer' -out token-signer.csr",
                log) &&
        Run("openssl x509 -req -in token-signer.csr -CA '" + keys / "inter.pem" + "' -CAkey '" +
            keys / "inter.key" + "' -CAcreateserial -days 30 -extfile '" + keys / "leaf.ext" +
            "' -out token-signer.pem >>log 2>&1");
    if (!ok_) why_ = "the key could not be placed in the token or certified (see " + log + ")";
  }
  ~SoftwareToken() {
    if (!dir_.empty()) static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str()));
  }

  bool Run(const std::string& command) const {
    const std::string environment =
        "SOFTHSM2_CONF='" + dir_ + "/softhsm2.conf' PKCS11_MODULE_PATH='" + kModule + "' ";
    return std::system(("cd '" + dir_ + "' && " + environment + command).c_str()) == 0;
  }

  std::string dir_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace qv::testing
