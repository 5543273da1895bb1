// udpack sign: writes a verified package to OUT with a signature block.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/device_rules.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/signature.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

using qv::upgradeFile::UpgradeFile;
namespace layout = qv::upgradeFile::layout;

// After "usage: udpack sign OPTIONS PKG".
const char kSignHelp[] =
    "\n"
    "Verifies PKG, then writes it to OUT followed by a signature block: a CMS\n"
    "signature (DER, detached, SHA-256) over every byte from the package header to\n"
    "the end of the last entry, made with KEY.pem for the certificate CERT.pem, and\n"
    "carrying the certificates of CHAIN.pem so that a device can reach its trust\n"
    "anchor; then the 8 bytes \"QVUDSIG1\" and the CMS structure's length as a\n"
    "big-endian 32-bit number. A signature block PKG already has is replaced.\n"
    "CERT.pem must be one a device accepts: extendedKeyUsage codeSigning,\n"
    "digitalSignature in keyUsage where it has a keyUsage, not a CA, and every\n"
    "key and signature of it and CHAIN.pem of 112 bits of security or more\n"
    "(RSA 2048, no SHA-1); otherwise nothing is written and the exit status is 1.\n"
    "Without --chain, a CERT.pem issued by another certificate gets a warning.\n"
    "OUT may be PKG itself. OUT is written beside and renamed when complete, as\n"
    "create writes it. The key is only read, never written anywhere; a key file\n"
    "that other users can read gets a warning.\n";

// Copies the first `length` bytes of `in` to `out`, both at offset 0.
bool CopyRange(int in, int out, uint64_t length, const std::string& inName,
               const std::string& outName, std::string& error) {
  std::vector<unsigned char> buffer(64 * 1024);
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = 0;
    if (!qv::upgrader::utils::ReadFullAt(in, buffer.data(), want, done, got)) {
      error = inName + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (got < want) {
      error = inName + ": cannot read: the file is shorter than it was";
      return false;
    }
    if (!qv::upgrader::utils::WriteAllAt(out, buffer.data(), want, done)) {
      error = outName + ": cannot write: " + std::strerror(errno);
      return false;
    }
    done += want;
  }
  return true;
}

// Whether two verified packages carry the same header and entry digests.
bool SameDigests(const UpgradeFile& a, const UpgradeFile& b) {
  if (a.Files().size() != b.Files().size() ||
      std::memcmp(a.Information().HeaderMd5(), b.Information().HeaderMd5(), layout::kDigestSize) !=
          0) {
    return false;
  }
  for (size_t i = 0; i < a.Files().size(); ++i) {
    if (std::memcmp(a.Files()[i].Information().Md5(), b.Files()[i].Information().Md5(),
                    layout::kDigestSize) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int SignCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "sign";
  std::string cert, key, chain, output;
  using Usage = qv::tools::OptionTable::InUsage;
  qv::tools::OptionTable table;
  table.Value("--cert", "CERT.pem", "", NonEmpty("--cert", cert), Usage::kRequired)
      .Value("--key", "KEY.pem", "", NonEmpty("--key", key), Usage::kRequired)
      .Value("--chain", "CHAIN.pem", "", NonEmpty("--chain", chain))
      .Value("-o, --output", "OUT", "", NonEmpty("-o", output), Usage::kRequired)
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack sign " + table.Usage() + " PKG\n" + kSignHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  if (cert.empty() || key.empty()) return UsageError(cmd, "--cert and --key are required");
  if (output.empty()) return UsageError(cmd, "-o OUT is required");
  if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
  for (const std::string* input : {&cert, &key, &chain}) {
    std::string error;
    if (!input->empty() && !InputExists(*input, error)) return UsageError(cmd, error);
  }
  struct stat keySt {};
  if (::stat(key.c_str(), &keySt) == 0 && (keySt.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr,
                 "udpack: warning: %s: the private key can be read by other users (chmod 600 it)\n",
                 key.c_str());
  }

  if (chain.empty()) {
    bool hasIssuer = false;
    std::string issuer, error;
    if (qv::upgradeFile::CertificateHasIssuer(cert, hasIssuer, issuer, error) && hasIssuer) {
      std::fprintf(
          stderr,
          "udpack: warning: %s: no --chain given, so the block carries the signer alone and only a "
          "device whose trust file holds its issuer (%s) itself will accept it\n",
          cert.c_str(), issuer.c_str());
    }
  }

  OpenedPackage opened;
  if (int rc = OpenPackage(cmd, positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;
  const uint64_t end = PackageEnd(package);

  std::string error;
  uint64_t signedLength = end;
  const bool written = qv::upgradeFile::WriteFileBeside(
      output, {},
      [&](int fd, std::string& writeError) {
        // What is signed is the copy just written, read back from OUT's new
        // file: the signature then covers exactly the bytes OUT holds.
        if (!CopyRange(opened.fd.Get(), fd, end, opened.path, output, writeError)) return false;
        // PKG may have changed since it was verified: the copy is verified
        // again and must be the package that was, digest for digest, so that
        // only verified bytes are ever signed.
        UpgradeFile copy("/proc/self/fd/" + std::to_string(fd));
        if (!copy.ParseFile() || PackageEnd(copy) != end || !SameDigests(copy, package)) {
          writeError = opened.path + ": changed while it was being signed; nothing was written";
          return false;
        }
        std::vector<unsigned char> block;
        // Refuses a certificate the device would refuse.
        if (!qv::upgradeFile::CreateSignatureBlock(fd, end, cert, key, chain, block, writeError))
          return false;
        if (!qv::upgrader::utils::WriteAllAt(fd, block.data(), block.size(), end)) {
          writeError = output + ": cannot write: " + std::strerror(errno);
          return false;
        }
        signedLength = end + block.size();
        return true;
      },
      error);
  if (!written) return Failure(error);
  PrintWarnings(output, DeviceWarnings(BaseName(output), signedLength, package.Files().size()),
                false);
  return kOk;
}

}  // namespace qv::udpack
