// udpack verify and udpack info: the device's verification of a package,
// the device's rules for running it, its signature block, and (info) its
// header fields and entries, as text or as one JSON object.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/device_rules.h"
#include "tools/udpack/output.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/signature.h"

namespace qv::udpack {

namespace {

using qv::upgradeFile::UpgradeFile;
namespace layout = qv::upgradeFile::layout;

// After "usage: udpack verify OPTIONS PKG".
const char kVerifyHelp[] =
    "\n"
    "Verifies PKG with the device's reader (header digest and every entry digest).\n"
    "Prints 'OK: N entries' and exits 0, or prints the reader's failure text and\n"
    "where the reader stopped on standard error and exits 1. A second line tells\n"
    "whether a signature block follows the last entry ('signature: none',\n"
    "'signature: present, signer SUBJECT, not checked'); under it, the signer's\n"
    "issuer, serial, SHA-256 fingerprint and the signing time the block states\n"
    "(the signer's clock; 'none stated' without one), none of them checked.\n"
    "\n"
    "--trust TRUST.pem checks the signature as a device that holds TRUST.pem as\n"
    "its trust file does: the signer's certificate must chain, through the\n"
    "certificates in the block, to one of TRUST.pem's certificates, none of the\n"
    "chain may be revoked by a revocation list (\"X509 CRL\") in TRUST.pem, and\n"
    "the signer and chain must meet the signing policy (a codeSigning\n"
    "certificate that is not a CA, keys and signatures of 112 bits of security\n"
    "or more). Validity times are not checked. TRUST.pem must be a regular file\n"
    "of at most 1 MiB. Prints 'signature: verified, signer SUBJECT', or the\n"
    "reason on standard error and exits 1 (a package without a block fails\n"
    "too). The release check against the installed release is the device's own.\n"
    "\n"
    "A package that verifies but that the device would not run gets one warning\n"
    "per rule on standard error (exit status unchanged):\n"
    "  name          the device picks up only files whose name begins with \"ud\"\n"
    "  name-length   the device cuts \"/tmp/ramdisk//NAME\" at 31 characters\n"
    "  size          the device ignores files of 20971520 bytes (20 MiB) or less\n"
    "  entries       the run extracts entries 3 (validator) and 4 (database)\n"
    "--device makes each of them a failure (exit 1).\n"
    "\n"
    "--json prints the outcome as one object on standard output and nothing on\n"
    "standard error: {\"format\", \"package\", \"ok\", \"verified\", \"entries\",\n"
    "\"fileLength\", \"warnings\": [{\"rule\", \"message\"}], \"device\", \"error\":\n"
    "null or {\"message\", \"entry\", \"offset\"}, \"signature\": {\"state\":\n"
    "\"none\"|\"present\"|\"damaged\", \"signer\", \"checked\", \"verified\", \"error\",\n"
    "\"issuer\", \"serial\", \"fingerprintSha256\", \"signingTime\"}} (null where\n"
    "unknown).\n";

// After "usage: udpack info OPTIONS PKG".
const char kInfoHelp[] =
    "\n"
    "Verifies PKG, then prints its header fields with the stored header MD5, the\n"
    "file's real length beside the header's size field and any bytes after the\n"
    "last entry, and one line per entry (index, offset, size, entry words, stored\n"
    "MD5, entry text with NUL bytes escaped). With --json prints one JSON object\n"
    "instead (\"format\" is its version; each entry's text is given raw as\n"
    "\"entryText\" and cut at the first NUL as \"entryTextTrimmed\"). The signature\n"
    "block, when there is one, is described as verify describes it, unchecked.\n"
    "A package that does not verify exits 1.\n";

// The options of verify and info.
struct ReadingFlags {
  bool json = false;
  bool device = false;
  std::string trust;  // verify --trust
};

// The signature block after the last entry of a verified package, as udpack
// reports it.
struct SignatureReport {
  qv::upgradeFile::SignatureBlockState state = qv::upgradeFile::SignatureBlockState::kAbsent;
  std::string signer;  // when present and decodable
  std::string error;   // why it is damaged, or why it did not verify
  bool checked = false;
  bool verified = false;
  bool described = false;  // `details` holds who signed the block (unchecked)
  qv::upgradeFile::SignerDetails details;
};

SignatureReport InspectSignature(const OpenedPackage& opened, UpgradeFile& package,
                                 const std::string& trust) {
  SignatureReport report;
  std::vector<unsigned char> block;
  std::string reason;
  report.state =
      qv::upgradeFile::ReadSignatureBlock(opened.fd.Get(), PackageEnd(package), block, reason);
  if (report.state == qv::upgradeFile::SignatureBlockState::kDamaged) report.error = reason;
  if (report.state == qv::upgradeFile::SignatureBlockState::kPresent) {
    if (qv::upgradeFile::DescribeSignatureBlock(block, report.details, reason)) {
      report.described = true;
      report.signer = report.details.subject;
    } else {
      report.error = reason;
    }
  }
  if (!trust.empty()) {
    report.checked = true;
    // Read by the device's rules but for the owner and links: a
    // workstation's copy need not be root's, nor its own file.
    std::string text;
    std::string signer;
    if (!qv::upgradeFile::ReadTrustFile(trust, false, text, reason)) {
      report.error = trust + ": the trust file is " + reason;
    } else if (package.VerifySignature(text, trust, signer)) {
      report.verified = true;
      report.signer = signer;
    } else {
      report.error = ReaderText(opened, package.ErrorMessage());
    }
  }
  return report;
}

std::string SignatureLine(const SignatureReport& r) {
  using State = qv::upgradeFile::SignatureBlockState;
  if (r.checked && r.verified) return "signature: verified, signer " + r.signer;
  if (r.state == State::kAbsent) return "signature: none";
  if (r.state == State::kDamaged) return "signature: damaged (" + r.error + ")";
  if (r.signer.empty()) return "signature: present, cannot be decoded (" + r.error + ")";
  return "signature: present, signer " + r.signer + (r.checked ? "" : ", not checked");
}

// The lines under the signature line that say who signed, for comparing
// with the certificate ("openssl x509 -noout -issuer -serial -fingerprint
// -sha256"); none when the block could not be decoded.
std::string SignerLines(const SignatureReport& r) {
  if (!r.described) return std::string();
  const qv::upgradeFile::SignerDetails& d = r.details;
  return "  issuer: " + d.issuer + "\n  serial: " + d.serial +
         "\n  sha256 fingerprint: " + d.fingerprint + "\n  signing time: " +
         (d.signingTime.empty() ? "none stated" : d.signingTime + " (the signer's clock)") + "\n";
}

std::string SignatureJson(const SignatureReport& r) {
  using State = qv::upgradeFile::SignatureBlockState;
  const char* state = r.state == State::kAbsent    ? "none"
                      : r.state == State::kPresent ? "present"
                                                   : "damaged";
  std::string out = "{\"state\":\"" + std::string(state) + "\"";
  out += ",\"signer\":" + (r.signer.empty() ? std::string("null") : JsonString(r.signer));
  out += ",\"checked\":" + std::string(r.checked ? "true" : "false");
  out += ",\"verified\":" + std::string(r.verified ? "true" : "false");
  out += ",\"error\":" + (r.error.empty() ? std::string("null") : JsonString(r.error));
  const auto member = [&](const char* name, const std::string& value) {
    out += std::string(",\"") + name +
           "\":" + (!r.described || value.empty() ? std::string("null") : JsonString(value));
  };
  member("issuer", r.details.issuer);
  member("serial", r.details.serial);
  member("fingerprintSha256", r.details.fingerprint);
  member("signingTime", r.details.signingTime);
  return out + "}";
}

void PrintInfo(const OpenedPackage& opened, const UpgradeFile& package) {
  const auto& h = package.Information();
  const uint64_t end = PackageEnd(package);
  std::printf("version: %u\n", static_cast<unsigned>(h.Version()));
  std::printf("upgradeName: \"%s\"\n", Escaped(h.UpgradeName()).c_str());
  std::printf("releaseName: \"%s\"\n", Escaped(h.ReleaseName()).c_str());
  std::printf("fileDate: \"%s\"\n", Escaped(h.FileDate()).c_str());
  std::printf("upgradeId: %u\n", static_cast<unsigned>(h.UpgradeId()));
  std::printf("extraText1: \"%s\"\n", Escaped(h.ExtraText1()).c_str());
  std::printf("extraText2: \"%s\"\n", Escaped(h.ExtraText2()).c_str());
  std::printf("extraWord: %u\n", static_cast<unsigned>(h.ExtraWord()));
  std::printf("fileSize: %u\n", static_cast<unsigned>(h.FileSize()));
  std::printf("headerMd5: %s\n", Hex(h.HeaderMd5(), layout::kDigestSize).c_str());
  std::printf("fileLength: %llu (the package ends at %llu; %llu bytes after the last entry)\n",
              static_cast<unsigned long long>(opened.length), static_cast<unsigned long long>(end),
              static_cast<unsigned long long>(opened.length - end));
  std::printf("entries: %zu\n", package.Files().size());
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    std::printf("entry %zu: offset %u size %u words %u %u md5 %s text \"%s\"\n", i,
                static_cast<unsigned>(package.Offsets()[i]), static_cast<unsigned>(e.FileSize()),
                static_cast<unsigned>(e.EntryWord1()), static_cast<unsigned>(e.EntryWord2()),
                Hex(e.Md5(), layout::kDigestSize).c_str(), Escaped(e.EntryText()).c_str());
  }
}

void PrintJson(const OpenedPackage& opened, const UpgradeFile& package,
               const std::vector<Warning>& warnings, const SignatureReport& signature) {
  const auto& h = package.Information();
  const uint64_t end = PackageEnd(package);
  std::string out = "{";
  out += "\"format\":" + std::to_string(kJsonFormat);
  out += ",\"version\":" + std::to_string(h.Version());
  out += ",\"upgradeName\":" + JsonString(h.UpgradeName());
  out += ",\"releaseName\":" + JsonString(h.ReleaseName());
  out += ",\"fileDate\":" + JsonString(h.FileDate());
  out += ",\"upgradeId\":" + std::to_string(h.UpgradeId());
  out += ",\"extraText1\":" + JsonString(h.ExtraText1());
  out += ",\"extraText2\":" + JsonString(h.ExtraText2());
  out += ",\"extraWord\":" + std::to_string(h.ExtraWord());
  out += ",\"fileSize\":" + std::to_string(h.FileSize());
  out += ",\"headerMd5\":\"" + Hex(h.HeaderMd5(), layout::kDigestSize) + "\"";
  out += ",\"fileLength\":" + std::to_string(opened.length);
  out += ",\"trailingBytes\":" + std::to_string(opened.length - end);
  out += ",\"entries\":[";
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(i);
    out += ",\"offset\":" + std::to_string(package.Offsets()[i]);
    out += ",\"size\":" + std::to_string(e.FileSize());
    out += ",\"entryWord1\":" + std::to_string(e.EntryWord1());
    out += ",\"entryWord2\":" + std::to_string(e.EntryWord2());
    out += ",\"md5\":\"" + Hex(e.Md5(), layout::kDigestSize) + "\"";
    out += ",\"entryText\":" + JsonString(e.EntryText());
    out += ",\"entryTextTrimmed\":" + JsonString(TrimmedAtNul(e.EntryText())) + "}";
  }
  out += "],\"warnings\":" + JsonWarnings(warnings);
  out += ",\"signature\":" + SignatureJson(signature);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int VerifyCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "verify";
  ReadingFlags flags;
  qv::tools::OptionTable table;
  table.Flag("--device", "", flags.device)
      .Flag("--json", "", flags.json)
      .Value("--trust", "TRUST.pem", "",
             [&flags](const std::string& value, std::string& error) {
               if (value.empty()) {
                 error = "--trust needs a file of PEM certificates";
                 return false;
               }
               flags.trust = value;
               return InputExists(value, error);
             })
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack verify " + table.Usage() + " PKG\n" + kVerifyHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  OpenedPackage opened;
  if (int rc = OpenPackage("verify", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!flags.trust.empty()) package.EnableStrongDigests();
  const bool verified = Verify(global, opened, package, flags.json);
  std::vector<Warning> warnings;
  SignatureReport signature;
  if (verified) {
    warnings = DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
    signature = InspectSignature(opened, package, flags.trust);
  }
  const bool ok =
      verified && (!flags.device || warnings.empty()) && (!signature.checked || signature.verified);

  if (flags.json) {
    std::string out = "{\"format\":" + std::to_string(kJsonFormat);
    out += ",\"package\":" + JsonString(opened.path);
    out += ",\"ok\":" + std::string(ok ? "true" : "false");
    out += ",\"verified\":" + std::string(verified ? "true" : "false");
    out += ",\"entries\":" + std::to_string(package.Files().size());
    out += ",\"fileLength\":" + std::to_string(opened.length);
    out += ",\"warnings\":" + JsonWarnings(warnings);
    out += ",\"device\":" + std::string(flags.device ? "true" : "false");
    if (verified) {
      out += ",\"error\":null";
    } else {
      const Stop stop = WhereParseStopped(package);
      out += ",\"error\":{\"message\":" + JsonString(ParseFailureText(opened, package));
      out += ",\"entry\":" + (stop.entry < 0 ? std::string("null") : std::to_string(stop.entry));
      out += ",\"offset\":" + std::to_string(stop.offset) + "}";
    }
    out += ",\"signature\":" + (verified ? SignatureJson(signature) : std::string("null"));
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    return ok ? kOk : kFailed;
  }

  if (!verified) return kFailed;
  PrintWarnings(opened.path, warnings, flags.device);
  if (signature.checked && !signature.verified) {
    return Failure(opened.path + ": signature: " + signature.error);
  }
  if (!ok) return kFailed;
  std::printf("OK: %zu entries\n", package.Files().size());
  std::printf("%s\n%s", SignatureLine(signature).c_str(), SignerLines(signature).c_str());
  return kOk;
}

int InfoCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "info";
  ReadingFlags flags;
  qv::tools::OptionTable table;
  table.Flag("--json", "", flags.json)
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack info " + table.Usage() + " PKG\n" + kInfoHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (int rc = CheckArgumentCount(cmd, walk, 1); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  OpenedPackage opened;
  if (int rc = OpenPackage("info", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;
  const std::vector<Warning> warnings =
      DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
  const SignatureReport signature = InspectSignature(opened, package, "");
  if (flags.json) {
    PrintJson(opened, package, warnings, signature);
  } else {
    PrintInfo(opened, package);
    std::printf("%s\n%s", SignatureLine(signature).c_str(), SignerLines(signature).c_str());
    for (const Warning& w : warnings) {
      std::printf("device warning: [%s] %s\n", w.rule.c_str(), w.message.c_str());
    }
  }
  return kOk;
}

}  // namespace qv::udpack
