#pragma once
// Certificates, keys, revocation lists and trust files for signature tests,
// made by the openssl command-line tool (an independent producer): a release
// hierarchy root -> intermediate -> signer, a second, untrusted root with a
// signer of its own, and the certificates and trust files of the
// signing-policy table (signing_cases.h). EC keys keep the set-up quick
// where the key type does not matter.
//
// Making the set takes the openssl command about 1.5 s of CPU. Under ctest
// the set is made once per run (the fixture test signing_keys_make) in the
// directory that $QV_TEST_SIGNING_KEYS names; each test process works on a
// copy of its own, as suites change the files' modes and add files. A
// process without that directory makes its own set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace qv::testing {

class SigningKeys {
 public:
  // The one set of this process; Ok() tells whether it could be made.
  static const SigningKeys& Get() {
    static const SigningKeys keys;
    return keys;
  }

  // Makes a whole set in the empty directory `dir` and marks it complete,
  // for the test processes of a run to copy. True when it is complete.
  static bool MakeShared(const std::string& dir) {
    SigningKeys keys(dir);
    return keys.ok_ && static_cast<bool>(std::ofstream(dir + "/" + kComplete) << "complete\n");
  }

  bool Ok() const { return ok_; }
  // Host path of a file of the set: NAME.pem and NAME.key for root, inter,
  // signer, other, stranger and every signer of the policy table, the CA
  // keys, and the trust files root-crl.pem, root-oldcrl.pem,
  // root-codesign.pem, root-reject.pem and root-tls.pem.
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

  // Runs `arguments` through the openssl command in the set's directory, so
  // that the set's files can be named by their plain names. True on exit 0.
  bool Openssl(const std::string& arguments) const {
    return std::system(
               ("cd '" + dir_ + "' && openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  static constexpr const char* kComplete = ".complete";

  SigningKeys() {
    char name[] = "/var/tmp/qv-signing-keys-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    dir_ = name;
    owned_ = true;
    const char* shared = std::getenv("QV_TEST_SIGNING_KEYS");
    struct stat st {};
    if (shared != nullptr && *shared == '/' &&
        ::stat((std::string(shared) + "/" + kComplete).c_str(), &st) == 0) {
      ok_ = std::system(("cp -pR '" + std::string(shared) + "/.' '" + dir_ + "'").c_str()) == 0;
      return;
    }
    ok_ = Make();
  }
  explicit SigningKeys(std::string dir) : dir_(std::move(dir)) { ok_ = Make(); }

  bool Make() const {
    Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    Write("leaf.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n");
    Write("tls-client.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
    Write("tls-server.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    Write("kenc.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=keyEncipherment\nextendedKeyUsage=codeSigning\n");
    Write("noeku.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n");
    for (const char* ca : {"root", "inter"}) {
      // What `openssl ca` needs to revoke and to write lists.
      const std::string n = ca;
      Write(n + ".cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + n + ".db\ncrlnumber=" + n +
                            ".crlnumber\nnew_certs_dir=.\nserial=" + n +
                            ".serial\ndefault_md=sha256\ndefault_crl_days=30\npolicy=any\n"
                            "unique_subject=no\n[any]\ncommonName=supplied\n");
      Write(n + ".db", "");
      Write(n + ".crlnumber", "01\n");
      Write(n + ".serial", "1000\n");
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string ca =
        " -days 30 -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign";
    return Openssl("req -x509" + ec + "-keyout root.key -out root.pem -subj /CN=Test-Root" + ca) &&
           Issue("inter", "root", "/CN=Test-Intermediate", "ca.ext") &&
           Issue("signer", "inter", "/O=Maker/CN=Release Signer", "leaf.ext") &&
           Openssl("req -x509" + ec + "-keyout other.key -out other.pem -subj /CN=Other-Root" +
                   ca) &&
           Issue("stranger", "other", "/CN=Stranger", "leaf.ext") &&
           // The policy table's signers.
           Issue("tls-client", "inter", "/CN=TLS Client", "tls-client.ext") &&
           Issue("tls-server", "inter", "/CN=TLS Server", "tls-server.ext") &&
           Issue("kenc", "inter", "/CN=Key Encipherment", "kenc.ext") &&
           Issue("noeku", "inter", "/CN=No Extended Key Usage", "noeku.ext") &&
           Issue("rsa512", "inter", "/CN=RSA-512 Signer", "leaf.ext", " -newkey rsa:512 -nodes ") &&
           Issue("rsa1024", "inter", "/CN=RSA-1024 Signer", "leaf.ext",
                 " -newkey rsa:1024 -nodes ") &&
           Issue("rsa2048", "inter", "/CN=RSA-2048 Signer", "leaf.ext",
                 " -newkey rsa:2048 -nodes ") &&
           Issue("sha1", "inter", "/CN=SHA-1 Signer", "leaf.ext", ec, " -sha1") &&
           Issue("weak-inter", "root", "/CN=Weak-Intermediate", "ca.ext",
                 " -newkey rsa:1024 -nodes ") &&
           Issue("weak-signer", "weak-inter", "/CN=Signer under a weak CA", "leaf.ext") &&
           Issue("revoked", "inter", "/CN=Revoked Signer", "leaf.ext") &&
           Issue("revoked-inter", "root", "/CN=Revoked-Intermediate", "ca.ext") &&
           Issue("under-revoked", "revoked-inter", "/CN=Signer under a revoked CA", "leaf.ext") &&
           // Validity times in the past, which a device does not check.
           Openssl("req" + ec + "-keyout expired.key -out expired.csr -subj /CN=Expired-Signer") &&
           Openssl(
               "ca -config inter.cnf -batch -notext -cert inter.pem -keyfile inter.key -in expired.csr"
               " -out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z -extfile leaf.ext") &&
           // Revocation lists: the intermediate revokes one signer, the root
           // one intermediate; an expired list revokes as well.
           Openssl("ca -config inter.cnf -revoke revoked.pem -cert inter.pem -keyfile inter.key") &&
           Openssl(
               "ca -config root.cnf -revoke revoked-inter.pem -cert root.pem -keyfile root.key") &&
           Openssl(
               "ca -config inter.cnf -gencrl -cert inter.pem -keyfile inter.key -out inter.crl") &&
           Openssl(
               "ca -config inter.cnf -gencrl -cert inter.pem -keyfile inter.key -out inter-old.crl"
               " -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z") &&
           Openssl("ca -config root.cnf -gencrl -cert root.pem -keyfile root.key -out root.crl") &&
           Concatenate("root-crl.pem", {"root.pem", "root.crl", "inter.crl"}) &&
           Concatenate("root-oldcrl.pem", {"root.pem", "root.crl", "inter-old.crl"}) &&
           // Anchors with the openssl command's trust settings.
           Openssl("x509 -in root.pem -addtrust codeSigning -out root-codesign.pem") &&
           Openssl("x509 -in root.pem -addreject codeSigning -out root-reject.pem") &&
           Openssl("x509 -in root.pem -addtrust serverAuth -out root-tls.pem");
  }
  ~SigningKeys() {
    if (owned_ && !dir_.empty()) static_cast<void>(std::system(("rm -rf '" + dir_ + "'").c_str()));
  }

  void Write(const std::string& file, const std::string& text) const {
    std::ofstream(dir_ + "/" + file) << text;
  }
  bool Concatenate(const std::string& file, std::initializer_list<const char*> parts) const {
    std::ofstream out(dir_ + "/" + file);
    for (const char* part : parts) out << std::ifstream(dir_ + "/" + part).rdbuf();
    return static_cast<bool>(out);
  }
  // NAME.key and NAME.pem, a certificate for `subject` that `issuer` signs
  // with the extensions of `extensions`.
  bool Issue(const std::string& name, const std::string& issuer, const std::string& subject,
             const std::string& extensions,
             const std::string& key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ",
             const std::string& digest = "") const {
    return Openssl("req" + key + "-keyout " + name + ".key -out " + name + ".csr -subj '" +
                   subject + "'") &&
           Openssl("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                   ".key -CAcreateserial -days 30" + digest + " -extfile " + extensions + " -out " +
                   name + ".pem");
  }

  std::string dir_;
  bool owned_ = false;  // a directory of this process's, removed at its end
  bool ok_ = false;
};

}  // namespace qv::testing
