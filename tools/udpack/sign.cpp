// udpack sign: writes a verified package to OUT with a signature block, or
// (--export-content) the bytes a block made elsewhere must cover.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/passphrase.h"
#include "tools/common/signing_key.h"
#include "tools/udpack/commands.h"
#include "tools/udpack/device_rules.h"
#include "tools/udpack/package_copy.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/signature.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

// After the usage lines.
const char kSignHelp[] =
    "\n"
    "Verifies PKG, then writes it to OUT followed by a signature block: a CMS\n"
    "signature (DER, detached, SHA-256) over every byte from the package header to\n"
    "the end of the last entry, made with KEY for the certificate CERT.pem, and\n"
    "carrying the certificates of CHAIN.pem so that a device can reach its trust\n"
    "anchor; then the 8 bytes \"QVUDSIG1\" and the CMS structure's length as a\n"
    "big-endian 32-bit number. A signature block PKG already has is replaced.\n"
    "CERT.pem must be one a device accepts: extendedKeyUsage codeSigning,\n"
    "digitalSignature in keyUsage where it has a keyUsage, not a CA, and every\n"
    "key and signature of it and CHAIN.pem of 112 bits of security or more\n"
    "(RSA 2048, no SHA-1); otherwise nothing is written and the exit status is 1.\n"
    "Without --chain, a CERT.pem issued by another certificate gets a warning.\n"
    "OUT may be PKG itself. OUT is written beside and renamed when complete, as\n"
    "create writes it.\n"
    "\n"
    "KEY is a PEM key file or an OpenSSL store URI: \"file:PATH\", or any URI an\n"
    "installed OpenSSL 3 provider serves (a key in a token or HSM that signs but\n"
    "never hands the key out). The key is only read, never written anywhere; a\n"
    "key file that other users can read gets a warning. A passphrase or PIN comes\n"
    "from --passin in the openssl command's forms: pass:TEXT (seen by every user\n"
    "in the process list: for tests), env:VAR, file:PATH or fd:N (the first line),\n"
    "stdin. Without --passin it is asked for once on the terminal; without a\n"
    "terminal the key is not read and the exit status is 1. It is never shown\n"
    "and is wiped once the key is loaded.\n"
    "\n"
    "--export-content OUT writes to OUT exactly the bytes a signature block of PKG\n"
    "covers (header to the end of the last entry), for a signer udpack cannot\n"
    "reach itself; 'udpack attach' then adds the block that signer made.\n";

// The usage checks of KEY's local file, when it has one: present, regular
// (a FIFO would hold the read), and a warning when others can read it.
// Returns -1 to go on, else the exit status.
int CheckKeyFile(const std::string& cmd, const std::string& key) {
  const std::string file = qv::tools::SigningKeyFile(key);
  if (file.empty()) return -1;  // a store's own URI
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const int err = errno;
    return UsageError(cmd, file + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    return UsageError(cmd, file + ": not a regular file; a key is read from a regular file");
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr,
                 "udpack: warning: %s: the private key can be read by other users (chmod 600 it)\n",
                 file.c_str());
  }
  return -1;
}

int ExportContent(const GlobalFlags& global, const std::string& output, const std::string& path) {
  OpenedPackage opened;
  if (int rc = OpenPackage("sign", path, opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;
  uint64_t length = 0;
  std::string error;
  if (!WriteVerifiedPackage(opened, package, output, nullptr, length, error)) return Failure(error);
  return kOk;
}

}  // namespace

int SignCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "sign";
  std::string cert, key, chain, output, passin, exportContent;
  using Usage = qv::tools::OptionTable::InUsage;
  qv::tools::OptionTable table;
  table.Value("--cert", "CERT.pem", "", NonEmpty("--cert", cert), Usage::kRequired)
      .Value("--key", "KEY", "", NonEmpty("--key", key), Usage::kRequired)
      .Value("--passin", "SOURCE", "", NonEmpty("--passin", passin))
      .Value("--chain", "CHAIN.pem", "", NonEmpty("--chain", chain))
      .Value("-o, --output", "OUT", "", NonEmpty("-o", output), Usage::kRequired)
      .Value("--export-content", "OUT", "", NonEmpty("--export-content", exportContent),
             Usage::kHidden)
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack sign " + table.Usage() +
                           " PKG\n       udpack sign --export-content OUT PKG\n" + kSignHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  if (!exportContent.empty()) {
    if (!cert.empty() || !key.empty() || !chain.empty() || !passin.empty() || !output.empty()) {
      return UsageError(cmd, "--export-content OUT takes no other option");
    }
    if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
    return ExportContent(global, exportContent, positional[0]);
  }
  if (cert.empty() || key.empty()) return UsageError(cmd, "--cert and --key are required");
  if (output.empty()) return UsageError(cmd, "-o OUT is required");
  if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
  for (const std::string* input : {&cert, &chain}) {
    std::string error;
    if (!input->empty() && !InputExists(*input, error)) return UsageError(cmd, error);
  }
  if (int rc = CheckKeyFile(cmd, key); rc >= 0) return rc;
  std::string error;
  if (!passin.empty() && !qv::tools::CheckPassphraseSource(passin, error)) {
    return UsageError(cmd, "--passin: " + error);
  }

  if (chain.empty()) {
    bool hasIssuer = false;
    std::string issuer;
    if (qv::upgradeFile::CertificateHasIssuer(cert, hasIssuer, issuer, error) && hasIssuer) {
      std::fprintf(
          stderr,
          "udpack: warning: %s: no --chain given, so the block carries the signer alone and only a "
          "device whose trust file holds its issuer (%s) itself will accept it\n",
          cert.c_str(), issuer.c_str());
    }
  }

  // The key first: a passphrase is asked for before the long part, and a
  // wrong one stops the run before anything is read.
  qv::tools::SigningKey signingKey;
  const bool loaded = qv::tools::LoadSigningKey(key, passin, signingKey, error);
  // A passphrase given as pass:TEXT is wiped here too (the program's
  // argument vector still holds it, as the process list shows it).
  OPENSSL_cleanse(passin.data(), passin.size());
  if (!loaded) return Failure(error);

  return WriteSignedPackage(cmd, global, positional[0], output,
                            [&](int fd, uint64_t end, const UpgradeFile&,
                                std::vector<unsigned char>& block, std::string& writeError) {
                              // What is signed is the copy just written, read back from OUT's new
                              // file: the signature then covers exactly the bytes OUT holds.
                              // Refuses a certificate the device would refuse.
                              return qv::upgradeFile::CreateSignatureBlock(
                                  fd, end, cert, signingKey.get(), key, chain, block, writeError);
                            });
}

}  // namespace qv::udpack
