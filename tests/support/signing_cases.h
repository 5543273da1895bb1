#pragma once
// The signing-policy table: signature blocks that the openssl command makes
// (an independent producer) with the certificates of signing_keys.h, the
// trust file a device holds, and what the device decides. The device in the
// simulated router, `udpack verify --trust` and the README's openssl check
// each run the whole table and must give these verdicts.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/signing_keys.h"

namespace qv::testing {

struct SigningCase {
  const char* name;
  const char* signer;   // NAME.pem and NAME.key of SigningKeys
  const char* chain;    // what the block carries besides the signer ("": nothing)
  const char* trust;    // the trust file, a file of SigningKeys
  const char* options;  // further options of `openssl cms -sign`
  // nullptr: accepted. Otherwise the reason the device gives after "Unable
  // to verify package signature: ", a trailing '*' standing for anything.
  const char* reason;
  // False where OpenSSL 3.0's command cannot say what the device does (it
  // has no code-signing trust setting before 3.2): the README says so.
  bool opensslAgrees = true;
};

inline const std::vector<SigningCase>& SigningCases() {
  static const std::vector<SigningCase> cases = {
      {"ReleaseSigner", "signer", "inter.pem", "root.pem", "", nullptr},
      {"IntermediateAnchorAlone", "signer", "", "inter.pem", "", nullptr},
      {"Rsa2048Signer", "rsa2048", "inter.pem", "root.pem", "", nullptr},
      {"ExpiredSigner", "expired", "inter.pem", "root.pem", "", nullptr},
      {"ListsThatRevokeOthers", "signer", "inter.pem", "root-crl.pem", "", nullptr},
      {"AnchorMarkedForCodeSigning", "signer", "inter.pem", "root-codesign.pem", "", nullptr,
       false},
      {"TlsClientCertificate", "tls-client", "inter.pem", "root.pem", "",
       "the signer's certificate is not for code signing (its extendedKeyUsage lacks codeSigning) (CN=TLS "
       "Client)"},
      {"TlsServerCertificate", "tls-server", "inter.pem", "root.pem", "",
       "the signer's certificate is not for code signing*"},
      {"NoExtendedKeyUsage", "noeku", "inter.pem", "root.pem", "",
       "the signer's certificate is not for code signing*"},
      {"KeyEnciphermentOnly", "kenc", "inter.pem", "root.pem", "",
       "the signer's certificate does not allow signatures (its keyUsage lacks digitalSignature) (CN=Key "
       "Encipherment)"},
      {"IntermediateCaKey", "inter", "", "root.pem", "",
       "the signer's certificate is a CA certificate, not a release-signing one (CN=Test-Intermediate)"},
      {"RootCaKey", "root", "", "root.pem", "",
       "the signer's certificate is a CA certificate, not a release-signing one (CN=Test-Root)"},
      {"Rsa512Signer", "rsa512", "inter.pem", "root.pem", "",
       "the key of CN=RSA-512 Signer is too weak*"},
      {"Rsa1024Signer", "rsa1024", "inter.pem", "root.pem", "",
       "the key of CN=RSA-1024 Signer is too weak (1024-bit rsaEncryption, 80 bits of security, at least 112 "
       "required)"},
      {"Sha1SignedCertificate", "sha1", "inter.pem", "root.pem", "",
       "the signature on CN=SHA-1 Signer is too weak (SHA1, *"},
      {"WeakIntermediate", "weak-signer", "weak-inter.pem", "root.pem", "",
       "the key of CN=Weak-Intermediate is too weak*"},
      {"RevokedSigner", "revoked", "inter.pem", "root-crl.pem", "",
       "the signer's certificate is revoked (CN=Revoked Signer)"},
      {"RevokedByAnExpiredList", "revoked", "inter.pem", "root-oldcrl.pem", "",
       "the signer's certificate is revoked (CN=Revoked Signer)"},
      {"RevokedIntermediate", "under-revoked", "revoked-inter.pem", "root-crl.pem", "",
       "a certificate of the signer's chain is revoked (CN=Revoked-Intermediate)"},
      {"AnchorMarkedAgainstCodeSigning", "signer", "inter.pem", "root-reject.pem", "",
       "the signer is not trusted: certificate rejected*", false},
      {"AnchorMarkedForTlsOnly", "signer", "inter.pem", "root-tls.pem", "",
       "the signer is not trusted: certificate rejected*"},
      {"Sha1Digest", "signer", "inter.pem", "root.pem", "-md sha1",
       "the signature uses a digest other than SHA-256"},
      {"NoSignedAttributes", "signer", "inter.pem", "root.pem", "-noattr",
       "the signature has no signed attributes"},
      {"TwoSignatures", "signer", "inter.pem", "root.pem",
       "-signer stranger.pem -inkey stranger.key",
       "the signature block must hold exactly one signature"},
  };
  return cases;
}

// `pattern` as SigningCase::reason means it.
inline bool ReasonMatches(const std::string& pattern, const std::string& text) {
  if (!pattern.empty() && pattern.back() == '*')
    return text.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return text == pattern;
}

// Appends to the package at `package` the signature block of case `c`, made
// by the openssl command over every byte the file holds, and its trailer.
inline bool AppendOpensslSignature(const std::string& package, const SigningCase& c) {
  const SigningKeys& keys = SigningKeys::Get();
  const std::string block = package + ".block";
  const std::string chain = *c.chain == '\0' ? std::string() : std::string(" -certfile ") + c.chain;
  if (!keys.Openssl("cms -sign -binary -md sha256 -outform DER -in '" + package + "' -signer " +
                    c.signer + ".pem -inkey " + c.signer + ".key" + chain + " " + c.options +
                    " -out '" + block + "'")) {
    return false;
  }
  const std::string der = ReadWholeFile(block);
  const uint32_t n = static_cast<uint32_t>(der.size());
  const char size[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  std::ofstream(package, std::ios::binary | std::ios::app)
      << der << "QVUDSIG1" << std::string(size, 4);
  return !der.empty();
}

}  // namespace qv::testing
