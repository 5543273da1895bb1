#pragma once
// Certificates and keys for signature tests, made once per test process by
// the openssl command-line tool (an independent producer): a release
// hierarchy root -> intermediate -> signer, and a second, untrusted root
// with a signer of its own. EC keys keep the set-up quick.
#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::testing {

class SigningKeys {
 public:
  // The one set of this process; Ok() tells whether it could be made.
  static const SigningKeys& Get() {
    static const SigningKeys keys;
    return keys;
  }

  bool Ok() const { return ok_; }
  // Host path of a file of the set: root.pem, inter.pem, signer.pem,
  // signer.key, other.pem, stranger.pem, stranger.key (and the CA keys).
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  SigningKeys() {
    char name[] = "/var/tmp/qv-signing-keys-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    dir_ = name;
    Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    Write("leaf.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string ca = " -days 30 -addext basicConstraints=critical,CA:TRUE"
                           " -addext keyUsage=critical,keyCertSign";
    ok_ = Openssl("req -x509" + ec + "-keyout root.key -out root.pem -subj /CN=Test-Root" + ca) &&
          Openssl("req" + ec + "-keyout inter.key -out inter.csr -subj /CN=Test-Intermediate") &&
          Openssl("x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30"
                  " -extfile ca.ext -out inter.pem") &&
          Openssl("req" + ec + "-keyout signer.key -out signer.csr -subj '/O=Maker/CN=Release Signer'") &&
          Openssl("x509 -req -in signer.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30"
                  " -extfile leaf.ext -out signer.pem") &&
          Openssl("req -x509" + ec + "-keyout other.key -out other.pem -subj /CN=Other-Root" + ca) &&
          Openssl("req" + ec + "-keyout stranger.key -out stranger.csr -subj /CN=Stranger") &&
          Openssl("x509 -req -in stranger.csr -CA other.pem -CAkey other.key -CAcreateserial -days 30"
                  " -extfile leaf.ext -out stranger.pem");
  }
  ~SigningKeys() {
    if (!dir_.empty()) static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str()));
  }

  void Write(const std::string& file, const std::string& text) const {
    std::ofstream(dir_ + "/" + file) << text;
  }
  bool Openssl(const std::string& arguments) const {
    return std::system(("cd '" + dir_ + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace qv::testing
