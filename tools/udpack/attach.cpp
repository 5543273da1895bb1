// udpack attach: appends a signature block made elsewhere (an HSM, a signing
// service, the openssl command with a token) to a verified package, after
// checking it as a device would.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/device_rules.h"
#include "tools/udpack/package_copy.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/signature.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

// After "usage: udpack attach OPTIONS PKG".
const char kAttachHelp[] =
    "\n"
    "Verifies PKG, then writes it to OUT followed by the signature block BLOCK:\n"
    "a CMS signature (DER, detached) over the bytes 'udpack sign --export-content'\n"
    "writes, made by any signer, e.g.\n"
    "  openssl cms -sign -binary -md sha256 -outform DER -in CONTENT -signer CERT.pem\n"
    "      -inkey KEY [-certfile CHAIN.pem] -out BLOCK\n"
    "Before anything is written BLOCK is checked as a device checks it: one\n"
    "SHA-256 signature with signed attributes over exactly these bytes, by a\n"
    "certificate the block carries that meets the signing policy (extendedKeyUsage\n"
    "codeSigning, digitalSignature in keyUsage where it has a keyUsage, not a CA,\n"
    "keys and signatures of 112 bits of security or more). With --trust, the\n"
    "signer must also chain to TRUST.pem as on a device holding it, revocation\n"
    "lists included. A block that fails is refused with the device's reason and\n"
    "exit status 1, and OUT is left as it was. A signature block PKG already has\n"
    "is replaced. OUT may be PKG itself; it is written beside and renamed when\n"
    "complete, as create writes it.\n";

// Reads BLOCK whole: a regular file (a FIFO would hold the read) of at most
// the size a device reads. Returns -1 when read, else the exit status.
int ReadBlock(const std::string& cmd, const std::string& path, std::vector<unsigned char>& block) {
  // Holds the descriptor for the whole read and closes it on every return below.
  UniqueFd in;
  uint64_t length = 0;
  // OpenRegularInput gives an exit status of 0 or more when it has refused the file, and a
  // negative number when the caller may go on with `in` and `length`.
  if (int rc = OpenRegularInput(cmd, path, "a block", in, length); rc >= 0) return rc;
  // The bound comes before the resize below, so the length of the file never decides how much
  // memory is taken. A block of exactly kMaxSignatureBlockSize bytes passes and one byte more is
  // refused, as is an empty file.
  if (length == 0 || length > qv::upgradeFile::kMaxSignatureBlockSize) {
    return Failure(path + ": the block is " + std::to_string(length) +
                   " bytes; a device reads 1 to " +
                   std::to_string(qv::upgradeFile::kMaxSignatureBlockSize));
  }
  block.resize(static_cast<size_t>(length));
  size_t got = 0;
  if (!qv::upgrader::utils::ReadFullAt(in.Get(), block.data(), block.size(), 0, got)) {
    // errno is saved first because building the message allocates strings, which may change it.
    const int err = errno;
    return Failure(path + ": cannot read: " + std::strerror(err));
  }
  // The length dates from the open. If the file shrank since, the end of `block` still holds the
  // zeros that resize put there, and they would be taken for part of the signature.
  if (got != block.size()) return Failure(path + ": cannot read: the file is shorter than it was");
  return -1;
}

}  // namespace

// Reads the block and the trust file completely before WriteSignedPackage starts, so an unreadable
// input ends the command before the package is touched. The signature itself is judged later,
// inside the callback, because the digest it must match comes from the copy being written.
int AttachCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "attach";
  std::string blockPath, trust, output;
  using Usage = qv::tools::OptionTable::InUsage;
  qv::tools::OptionTable table;
  // The description texts are empty because this command prints only table.Usage(); kAttachHelp
  // explains the options in prose.
  table.Value("--block", "BLOCK", "", NonEmpty("--block", blockPath), Usage::kRequired)
      .Value("--trust", "TRUST.pem", "", NonEmpty("--trust", trust))
      .Value("-o, --output", "OUT", "", NonEmpty("-o", output), Usage::kRequired)
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack attach " + table.Usage() + " PKG\n" + kAttachHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  if (blockPath.empty()) return UsageError(cmd, "--block BLOCK is required");
  if (output.empty()) return UsageError(cmd, "-o OUT is required");
  if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
  std::string error;
  // A trust path that does not exist is a command-line mistake, while one that exists but cannot
  // be used is reported through Failure further down.
  if (!trust.empty() && !InputExists(trust, error)) return UsageError(cmd, error);
  std::vector<unsigned char> cms;
  if (int rc = ReadBlock(cmd, blockPath, cms); rc >= 0) return rc;
  std::string trustText;
  if (!trust.empty() && !qv::upgradeFile::ReadTrustFile(trust, false, trustText, error)) {
    return Failure(trust + ": the trust file is " + error);
  }

  // The callback captures locals of this function by reference, so it must run before
  // AttachCommand returns. It fills `block` with the bytes to append and returns true, or sets
  // `writeError` and returns false.
  return WriteSignedPackage(
      cmd, global, positional[0], output,
      [&](int, uint64_t, const UpgradeFile& copy, std::vector<unsigned char>& block,
          std::string& writeError) {
        // Checked against the digest of the copy OUT holds, as the device
        // will check it.
        unsigned char digest[qv::upgradeFile::kContentDigestSize];
        std::copy(copy.ContentDigest().begin(), copy.ContentDigest().end(), digest);
        std::string signer, reason;
        // Without --trust the block is judged by itself and `trustText` is unused; with it the
        // signer is also checked against the trust text.
        const bool accepted =
            trust.empty() ? qv::upgradeFile::CheckSignatureBlock(cms, digest, signer, reason)
                          : qv::upgradeFile::VerifySignatureBlock(cms, digest, trustText, trust,
                                                                  signer, reason);
        // The trailer is built only for an accepted block, since || stops at the first failure.
        // Both steps explain themselves in `reason`, so one message serves either.
        if (!accepted || !qv::upgradeFile::WithSignatureTrailer(cms, block, reason)) {
          writeError = blockPath + ": refused: " + reason;
          return false;
        }
        return true;
      });
}

}  // namespace qv::udpack
