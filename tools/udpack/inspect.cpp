// udpack verify and udpack info: the device's verification of a package,
// the device's rules for running it, its signature block, and (info) its
// header fields and entries, as text or as one JSON object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/udpack/commands.h"
#include "tools/udpack/device_rules.h"
#include "tools/udpack/manifest.h"
#include "tools/udpack/output.h"
#include "tools/udpack/package_reading.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/signature.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

namespace {

// After "usage: udpack verify OPTIONS PKG...".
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
    "Several packages are verified one after the other, with one line each on\n"
    "standard output ('PKG: OK: N entries, signature: ...' or 'PKG: FAILED: WHY')\n"
    "and the details on standard error; the exit status is 1 when any fails.\n"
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
    "--manifest SHA256SUMS checks the package against the build's own digests: a\n"
    "file of 'SHA256  NAME' lines as sha256sum writes them (the one 'udpack extract\n"
    "PKG --all DIR' writes). Each entry must be listed under the name extract\n"
    "--all gives it (INDEX or INDEX-TEXT) with the SHA-256 of its bytes; a line\n"
    "naming the package's own file name is checked against the whole file. An\n"
    "entry missing, a digest that differs or a line naming nothing of the\n"
    "package fails (exit 1). Only with one PKG.\n"
    "\n"
    "A package that verifies but that the device would not run gets one warning\n"
    "per rule on standard error (exit status unchanged):\n"
    "  name          the device picks up only files whose name begins with \"ud\"\n"
    "  name-length   a device whose installed upgrader predates this one cuts\n"
    "                \"DIR/NAME\" at 31 characters and may not find a package whose\n"
    "                name is longer than 17 characters (25 in /tmp/); this\n"
    "                project's upgrader keeps the path whole\n"
    "  size          the device ignores files of 20971520 bytes (20 MiB) or less\n"
    "  entries       the run extracts entries 3 (validator) and 4 (database)\n"
    "--device makes each of them but name-length a failure (exit 1).\n"
    "\n"
    "--json prints the outcome as one object on standard output (one line per\n"
    "PKG) and nothing on standard error: {\"format\", \"package\", \"ok\",\n"
    "\"verified\", \"entries\", \"file_length\", \"warnings\": [{\"rule\", \"message\",\n"
    "\"fails_device\"}], \"device\", \"error\": null or {\"message\", \"entry\",\n"
    "\"offset\"}, \"signature\": {\"state\": \"none\"|\"present\"|\"damaged\",\n"
    "\"signer\", \"checked\", \"verified\", \"error\", \"issuer\", \"serial\",\n"
    "\"fingerprint_sha256\", \"signing_time\"}, \"manifest\": null or {\"file\",\n"
    "\"ok\", \"problems\": [{\"problem\": \"not_listed\"|\"digest_differs\"|\n"
    "\"unknown_name\"|\"unreadable\", \"entry\", \"name\", \"line\", \"sha256\",\n"
    "\"manifest_sha256\", \"message\"}]}} (null where unknown).\n";

// After "usage: udpack info OPTIONS PKG".
const char kInfoHelp[] =
    "\n"
    "Verifies PKG, then prints its header fields, the file's real length beside\n"
    "the header's size field and any bytes after the last entry, the SHA-256 of\n"
    "the whole file (what sha256sum PKG prints), and one block per entry: its\n"
    "index and role (validator for entry 3, database for entry 4, otherwise its\n"
    "entry text), its entry text cut at the first NUL, its size, offset and entry\n"
    "words, its stored MD5 and the SHA-256 of its bytes (what sha256sum prints\n"
    "for the entry extracted).\n"
    "\n"
    "The stored MD5s are the format's own and never equal md5sum of a file: the\n"
    "header's covers the package header's bytes 0 to 111 (all but the digest\n"
    "itself); an entry's covers its 128-byte inner header's bytes 0 to 111 (the\n"
    "identity, words, size, text and reserved bytes) followed by the entry's\n"
    "bytes. Compare entries by their SHA-256.\n"
    "\n"
    "With --json prints one JSON object instead (\"format\" is its version; each\n"
    "entry's text is given raw as \"entry_text\", every NUL byte kept, and cut at\n"
    "the first NUL as \"entry_text_trimmed\"; sizes in bytes). A package that does\n"
    "not verify exits 1; with --json it still prints one object, whose \"ok\" is\n"
    "false and whose \"error\" is {\"message\", \"entry\", \"offset\"} as verify gives\n"
    "it.\n"
    "\n"
    "The signature block, when there is one, is described as verify describes it\n"
    "(signer, issuer, serial, SHA-256 fingerprint, signing time), unchecked.\n";

// The options of verify and info.
struct ReadingFlags {
  // Also handed to Verify and ParseFailure handling in VerifyOne and InfoCommand, so that the
  // outcome is one object instead of text. The human-readable lines are skipped when it is set.
  bool json = false;
  // Without it the device rules are only reported; with it VerifyOne turns a warning that
  // FailsDevice picks out into a failed outcome.
  bool device = false;
  // Empty means no signature check was asked for, and the signature then cannot make a package
  // fail.
  std::string trust;     // verify --trust
  // Empty means no comparison: no digests are computed for verify, and the JSON "manifest" member
  // is null.
  std::string manifest;  // verify --manifest
};

// The signature block after the last entry of a verified package, as udpack
// reports it.
struct SignatureReport {
  // A default report (absent, unchecked) is what VerifyOne keeps for a package that did not
  // verify, so it adds no second failure to the first.
  qv::upgradeFile::SignatureBlockState state = qv::upgradeFile::SignatureBlockState::kAbsent;
  std::string signer;  // when present and decodable
  std::string error;   // why it is damaged, or why it did not verify
  // Set as soon as a trust file was named, even when that file cannot be read or no block exists.
  // checked without verified is therefore the failing combination; both false means nobody asked.
  bool checked = false;
  bool verified = false;
  bool described = false;  // `details` holds who signed the block (unchecked)
  qv::upgradeFile::SignerDetails details;
};

// Works in two independent passes: first it reads and describes the block as it stands, then, only
// with a trust file, it has the package check it. Both callers run it after Verify has succeeded,
// because the block is looked for where PackageEnd says the last entry stops.
SignatureReport InspectSignature(const OpenedPackage& opened, UpgradeFile& package,
                                 const std::string& trust) {
  SignatureReport report;
  std::vector<unsigned char> block;
  std::string reason;
  report.state =
      qv::upgradeFile::ReadSignatureBlock(opened.fd.Get(), PackageEnd(package), block, reason);
  // The reason is kept only for a damaged block. An absent block is a normal result and leaves
  // error empty, which SignatureJson turns into null.
  if (report.state == qv::upgradeFile::SignatureBlockState::kDamaged) report.error = reason;
  if (report.state == qv::upgradeFile::SignatureBlockState::kPresent) {
    if (qv::upgradeFile::DescribeSignatureBlock(block, report.details, reason)) {
      report.described = true;
      report.signer = report.details.subject;
    } else {
      // The state stays kPresent with an empty signer and a filled error; SignatureLine recognises
      // exactly this combination as a block that cannot be decoded.
      report.error = reason;
    }
  }
  // Done whatever state was found above, so a package without a block also goes through the check
  // and fails it when a trust file is given. A failure here overwrites an error left by the
  // description.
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
      // Replaces the subject taken from the unchecked description with the signer that the check
      // itself reported. The other details still come from the description.
      report.signer = signer;
    } else {
      report.error = ReaderText(opened, package.ErrorMessage());
    }
  }
  return report;
}

// The order of the tests matters. A verified signature wins over everything else; then come
// absent, damaged and undecodable, and what remains is a readable signer. With a trust file that
// does not match, the result is "signature: present, signer S" without ", not checked", since a
// check was made and its reason is reported separately.
std::string SignatureLine(const SignatureReport& r) {
  using State = qv::upgradeFile::SignatureBlockState;
  if (r.checked && r.verified) return "signature: verified, signer " + r.signer;
  if (r.state == State::kAbsent) return "signature: none";
  if (r.state == State::kDamaged) return "signature: damaged (" + r.error + ")";
  // An empty signer is the mark of a failed description, so the error printed here is the
  // decoder's reason, or the failed check's when a trust file was given.
  if (r.signer.empty()) return "signature: present, cannot be decoded (" + r.error + ")";
  return "signature: present, signer " + r.signer + (r.checked ? "" : ", not checked");
}

// The lines under the signature line that say who signed, for comparing
// with the certificate ("openssl x509 -noout -issuer -serial -fingerprint
// -sha256"); none when the block could not be decoded.
std::string SignerLines(const SignatureReport& r) {
  if (!r.described) return std::string();
  const qv::upgradeFile::SignerDetails& d = r.details;
  // Each of the four lines ends in a newline, the last one included. InfoCommand prints the text
  // as it is, while VerifyOne cuts the final newline off.
  return "  issuer: " + d.issuer + "\n  serial: " + d.serial +
         "\n  sha256 fingerprint: " + d.fingerprint + "\n  signing time: " +
         (d.signingTime.empty() ? "none stated" : d.signingTime + " (the signer's clock)") + "\n";
}

// Writes the same set of keys in every state, with null for what is unknown, so a reader of the
// JSON need not test whether a key exists.
Json SignatureJson(const SignatureReport& r) {
  using State = qv::upgradeFile::SignatureBlockState;
  const char* state = r.state == State::kAbsent    ? "none"
                      : r.state == State::kPresent ? "present"
                                                   : "damaged";
  Json out;
  out["state"] = state;
  out["signer"] = r.signer.empty() ? Json() : JsonBytes(r.signer);
  out["checked"] = r.checked;
  out["verified"] = r.verified;
  out["error"] = r.error.empty() ? Json() : JsonBytes(r.error);
  // Gives null both when the block was not described and when a described block lacks the value,
  // so a block that states no signing time yields "signing_time": null rather than an empty
  // string.
  const auto member = [&](const char* name, const std::string& value) {
    out[name] = !r.described || value.empty() ? Json() : JsonBytes(value);
  };
  member("issuer", r.details.issuer);
  member("serial", r.details.serial);
  member("fingerprint_sha256", r.details.fingerprint);
  member("signing_time", r.details.signingTime);
  return out;
}

// Expects a verified package and the digests made from that same package: Files(), Offsets() and
// digests.entries are walked with one index and must have the same length.
void PrintInfo(const OpenedPackage& opened, const UpgradeFile& package,
               const PackageDigests& digests) {
  const auto& h = package.Information();
  const uint64_t end = PackageEnd(package);
  // The casts here and below make each argument match its printf conversion, whatever integer type
  // the getter returns.
  std::printf("version: %u\n", static_cast<unsigned>(h.Version()));
  // Text fields come out of the package's bytes, so they pass through Escaped before they reach
  // the terminal or a line-based reader.
  std::printf("upgradeName: \"%s\"\n", Escaped(h.UpgradeName()).c_str());
  std::printf("releaseName: \"%s\"\n", Escaped(h.ReleaseName()).c_str());
  std::printf("fileDate: \"%s\"\n", Escaped(h.FileDate()).c_str());
  std::printf("upgradeId: %u\n", static_cast<unsigned>(h.UpgradeId()));
  std::printf("extraText1: \"%s\"\n", Escaped(h.ExtraText1()).c_str());
  std::printf("extraText2: \"%s\"\n", Escaped(h.ExtraText2()).c_str());
  std::printf("extraWord: %u\n", static_cast<unsigned>(h.ExtraWord()));
  std::printf("fileSize: %u (%s, the entries' sizes added up)\n",
              static_cast<unsigned>(h.FileSize()), HumanSize(h.FileSize()).c_str());
  std::printf("headerMd5: %s (of the package header's bytes 0 to 111)\n",
              Hex(h.HeaderMd5(), layout::kDigestSize).c_str());
  // Sets the real length beside the end of the last entry: a file of 1000 bytes whose entries end
  // at 900 shows 100 bytes after the last entry, which is where a signature block would stand. The
  // subtraction needs end to be no larger than the length.
  std::printf("fileLength: %llu (the package ends at %llu; %llu bytes after the last entry)\n",
              static_cast<unsigned long long>(opened.length), static_cast<unsigned long long>(end),
              static_cast<unsigned long long>(opened.length - end));
  std::printf("sha256: %s (of the whole file)\n", digests.file.c_str());
  std::printf("entries: %zu\n", package.Files().size());
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    std::printf("entry %zu: %s, %s (%u bytes) at offset %u, words %u %u\n", i,
                EntryRoleText(i, e.EntryText()).c_str(), HumanSize(e.FileSize()).c_str(),
                static_cast<unsigned>(e.FileSize()), static_cast<unsigned>(package.Offsets()[i]),
                static_cast<unsigned>(e.EntryWord1()), static_cast<unsigned>(e.EntryWord2()));
    std::printf("  md5:    %s (of its inner header's bytes 0 to 111 and its bytes)\n",
                Hex(e.Md5(), layout::kDigestSize).c_str());
    std::printf("  sha256: %s (of its bytes)\n", digests.entries[i].c_str());
  }
}

// Describes a failed parse and is called only when Verify returned false. The message is the same
// ParseFailureText that VerifyOne uses for its one-line summary.
Json JsonError(const OpenedPackage& opened, const UpgradeFile& package) {
  const Stop stop = WhereParseStopped(package);
  Json error;
  error["message"] = JsonBytes(ParseFailureText(opened, package));
  // A negative entry means the reader stopped outside any entry and becomes null; entry 0 is a
  // real index and stays 0.
  error["entry"] = stop.entry < 0 ? Json() : Json(stop.entry);
  error["offset"] = stop.offset;
  return error;
}

// Covers only the success case, which is why "ok" and "error" are constants here. InfoCommand
// builds the smaller failure object itself and never gets this far with an unverified package.
void PrintJson(const OpenedPackage& opened, const UpgradeFile& package,
               const std::vector<Warning>& warnings, const SignatureReport& signature,
               const PackageDigests& digests) {
  const auto& h = package.Information();
  const uint64_t end = PackageEnd(package);
  Json out;
  out["format"] = kJsonFormat;
  out["package"] = JsonBytes(opened.path);
  out["ok"] = true;
  out["error"] = nullptr;
  out["version"] = h.Version();
  out["upgrade_name"] = JsonBytes(h.UpgradeName());
  out["release_name"] = JsonBytes(h.ReleaseName());
  out["file_date"] = JsonBytes(h.FileDate());
  out["upgrade_id"] = h.UpgradeId();
  out["extra_text1"] = JsonBytes(h.ExtraText1());
  out["extra_text2"] = JsonBytes(h.ExtraText2());
  out["extra_word"] = h.ExtraWord();
  out["file_size"] = h.FileSize();
  out["header_md5"] = Hex(h.HeaderMd5(), layout::kDigestSize);
  out["file_length"] = opened.length;
  out["trailing_bytes"] = opened.length - end;
  out["sha256"] = digests.file;
  // Assigning an array first makes a package without entries give [] instead of null. The
  // reference points into out and is last used in the loop, before further keys are added to out.
  Json& entries = out["entries"] = Json::array();
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    Json entry;
    entry["index"] = i;
    const std::string role = EntryRole(i);
    // Null when the index has no fixed role. The text output differs here, as EntryRoleText is
    // also given the entry text to fall back on.
    entry["role"] = role.empty() ? Json() : Json(role);
    entry["offset"] = package.Offsets()[i];
    entry["size"] = e.FileSize();
    entry["entry_word1"] = e.EntryWord1();
    entry["entry_word2"] = e.EntryWord2();
    entry["md5"] = Hex(e.Md5(), layout::kDigestSize);
    entry["sha256"] = digests.entries[i];
    entry["entry_text"] = JsonBytes(e.EntryText());
    entry["entry_text_trimmed"] = JsonBytes(TrimmedAtNul(e.EntryText()));
    entries.push_back(std::move(entry));
  }
  out["warnings"] = JsonWarnings(warnings);
  out["signature"] = SignatureJson(signature);
  std::printf("%s\n", CompactJson(out).c_str());
}

// What verify found for one package.
struct VerifyOutcome {
  // True only when the package verified and every check that was asked for passed as well.
  bool ok = false;
  // With one package it holds the whole success text, several lines long, and stays empty when a
  // check fails, because the reasons have gone to standard error. The last newline is left to
  // VerifyCommand.
  std::string line;  // the one-line summary with several packages
};

// Runs the checks in a fixed order (open, verify, then device rules, signature and manifest),
// folds them into one outcome, and reports it either as a JSON object or as text. It prints the
// JSON and the details itself but returns the summary line for VerifyCommand to print.
VerifyOutcome VerifyOne(const GlobalFlags& global, const ReadingFlags& flags,
                        const std::string& path, bool several) {
  VerifyOutcome outcome;
  OpenedPackage opened;
  // OpenPackage returns a negative value on success and an exit status otherwise. The status is
  // dropped here, since among several packages an unreadable one is just a failed line.
  if (OpenPackage("verify", path, opened) >= 0) {
    outcome.line = path + ": FAILED: cannot be read";
    return outcome;
  }
  UpgradeFile package(opened.readerPath);
  // Has to come before Verify, which is the call that reads the package. It is tied to the trust
  // file because only then does InspectSignature call VerifySignature.
  if (!flags.trust.empty()) package.EnableStrongDigests();
  const bool verified = Verify(global, opened, package, flags.json);
  std::vector<Warning> warnings;
  SignatureReport signature;
  std::string why = verified ? "" : ParseFailureText(opened, package);
  // Starts true so that a run without --manifest cannot fail on it.
  bool manifestOk = true;
  std::vector<ManifestProblem> problems;
  // These checks all need the parsed entries. When the parse failed they are skipped and their
  // results keep defaults that count as passed, so the failure is blamed on the parse alone.
  if (verified) {
    warnings = DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
    signature = InspectSignature(opened, package, flags.trust);
    if (!flags.manifest.empty()) {
      std::vector<ManifestLine> lines;
      PackageDigests digests;
      std::string error;
      // The digests are computed only once the manifest has been read, as they mean reading the
      // whole package again. Whichever step fails fills error, and both are reported as a single
      // "unreadable" problem.
      if (!ReadManifest(flags.manifest, lines, error) ||
          !DigestPackage(opened, package, digests, error)) {
        ManifestProblem unreadable;
        unreadable.kind = "unreadable";
        unreadable.text = error;
        problems.push_back(unreadable);
      } else {
        problems = CheckManifest(opened, package, digests, lines);
      }
      manifestOk = problems.empty();
    }
  }
  // Warnings count only under --device, and even then only those FailsDevice selects: a package
  // whose sole warning is name-length still passes.
  const bool deviceOk = !flags.device || !FailsDevice(warnings);
  // An unchecked signature is accepted in any state, so without --trust even a damaged block is
  // shown but does not fail the package.
  const bool signatureOk = !signature.checked || signature.verified;
  outcome.ok = verified && deviceOk && signatureOk && manifestOk;
  // The first reason found is kept, in the order parse, device, signature, manifest. A package
  // that breaks a device rule and also differs from the manifest gets "breaks a rule of the
  // device" in its summary; the details list both.
  if (why.empty() && !deviceOk) why = "breaks a rule of the device";
  if (why.empty() && !signatureOk) why = "signature: " + signature.error;
  if (why.empty() && !manifestOk) why = "does not match " + flags.manifest;

  // Returns before any of the text output below, which keeps the details off standard error, and
  // leaves outcome.line empty because the object has already been printed.
  if (flags.json) {
    Json out;
    out["format"] = kJsonFormat;
    out["package"] = JsonBytes(opened.path);
    out["ok"] = outcome.ok;
    out["verified"] = verified;
    out["entries"] = package.Files().size();
    out["file_length"] = opened.length;
    out["warnings"] = JsonWarnings(warnings);
    out["device"] = flags.device;
    // Describes a failed parse only. When a device rule, the signature or the manifest fails, "ok"
    // is false while "verified" is true and "error" is null; the reason stands in that check's own
    // member.
    out["error"] = verified ? Json() : JsonError(opened, package);
    out["signature"] = verified ? SignatureJson(signature) : Json();
    // Null also when a manifest was given but the package did not verify, since the comparison was
    // never made; an empty problem list would look like a match.
    if (flags.manifest.empty() || !verified) {
      out["manifest"] = nullptr;
    } else {
      Json& manifest = out["manifest"];
      manifest["file"] = JsonBytes(flags.manifest);
      manifest["ok"] = manifestOk;
      Json& list = manifest["problems"] = Json::array();
      for (const ManifestProblem& problem : problems) list.push_back(ManifestProblemJson(problem));
    }
    std::printf("%s\n", CompactJson(out).c_str());
    return outcome;
  }

  // Only the checks that follow the parse are reported here. For an unverified package their
  // results are defaults and there is nothing to print.
  if (verified) {
    PrintWarnings(opened.path, warnings, flags.device);
    if (signature.checked && !signature.verified) {
      Failure(opened.path + ": signature: " + signature.error);
    }
    for (const ManifestProblem& problem : problems) {
      Failure(opened.path + ": manifest " + flags.manifest + ": " + problem.text);
    }
  }
  const std::string entries = std::to_string(package.Files().size()) + " entries";
  // With several packages each gets exactly one line, so the signer's details are left out and the
  // path comes first to tell the lines apart.
  if (several) {
    outcome.line =
        opened.path + ": " +
        (outcome.ok ? "OK: " + entries + ", " + SignatureLine(signature) : "FAILED: " + why);
  } else if (outcome.ok) {
    outcome.line = "OK: " + entries + "\n" + SignatureLine(signature);
    // The signer's details stand under the signature line they describe.
    const std::string signer = SignerLines(signature);
    // SignerLines ends in a newline and VerifyCommand adds one of its own, so the last character
    // is dropped to avoid a blank line, or a gap before the manifest line.
    if (!signer.empty()) outcome.line += "\n" + signer.substr(0, signer.size() - 1);
    // Reached only when outcome.ok holds, so a manifest named here has been compared and produced
    // no problem.
    if (!flags.manifest.empty()) {
      outcome.line += "\nmanifest: every entry matches " + flags.manifest;
    }
  }
  return outcome;
}

}  // namespace

// Parses the options, then verifies each package in turn. The result is a usage error's status,
// the open status of a single unreadable package, or kFailed as soon as one of the packages
// failed.
int VerifyCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "verify";
  ReadingFlags flags;
  // A file that must be there: the trust file, the manifest.
  auto existing = [](const char* what, std::string& target) {
    // The message is captured by value, but target by reference into flags, so flags must outlive
    // the walk over the arguments. An empty value is caught first to name the option's need
    // instead of a missing file with no name.
    return [what, &target](const std::string& value, std::string& error) {
      if (value.empty()) {
        error = what;
        return false;
      }
      target = value;
      return InputExists(value, error);
    };
  };
  qv::tools::OptionTable table;
  table.Flag("--device", "", flags.device)
      .Flag("--json", "", flags.json)
      .Value("--trust", "TRUST.pem", "",
             existing("--trust needs a file of PEM certificates", flags.trust))
      .Value("--manifest", "SHA256SUMS", "",
             existing("--manifest needs a SHA256SUMS file", flags.manifest))
      .Flag("--quiet", "", global.quiet)
      .Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  // Built after the last option is added, because Usage() lists what the table holds at that
  // moment.
  const std::string help = "usage: udpack verify " + table.Usage() + " PKG...\n" + kVerifyHelp;
  // A result of zero or more is a final exit status, for instance after an error in the options; a
  // negative one means carry on. The other helpers called this way follow the same convention.
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (walk.arguments.empty()) return UsageError(cmd, "missing argument");
  const std::vector<std::string>& positional = walk.arguments;
  if (!flags.manifest.empty() && positional.size() > 1) {
    return UsageError("verify", "--manifest checks one package; give one PKG");
  }
  // A package that cannot be opened (missing, not a regular file) is a bad
  // command line when it is the only one, a failed line among several.
  if (positional.size() == 1) {
    // Opened only to obtain the exit status and dropped at the end of this block; VerifyOne opens
    // the package again for the real work.
    OpenedPackage opened;
    if (int rc = OpenPackage("verify", positional[0], opened); rc >= 0) return rc;
  }
  bool allOk = true;
  for (const std::string& path : positional) {
    const VerifyOutcome outcome = VerifyOne(global, flags, path, positional.size() > 1);
    // VerifyOne has already run when this is evaluated, so an earlier failure does not stop the
    // remaining packages from being verified.
    allOk = allOk && outcome.ok;
    if (!flags.json && !outcome.line.empty()) std::printf("%s\n", outcome.line.c_str());
    // Standard output may be buffered while details go to standard error. Flushing after each
    // package keeps its line ahead of the next package's details when both go to the same place.
    std::fflush(stdout);
  }
  return allOk ? kOk : kFailed;
}

// Prints nothing of the header or entries until the package has verified, so every value shown
// comes from a package whose digests matched.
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
  if (!Verify(global, opened, package, flags.json)) {
    // The failure object carries no header fields or entries, only the error and the real file
    // length. In text mode nothing is added here.
    if (flags.json) {
      Json out;
      out["format"] = kJsonFormat;
      out["package"] = JsonBytes(opened.path);
      out["ok"] = false;
      out["error"] = JsonError(opened, package);
      out["file_length"] = opened.length;
      std::printf("%s\n", CompactJson(out).c_str());
    }
    return kFailed;
  }
  PackageDigests digests;
  // Computed before any output starts, so a read failure here ends the command without a
  // half-printed description.
  if (std::string error; !DigestPackage(opened, package, digests, error)) return Failure(error);
  const std::vector<Warning> warnings =
      DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
  // The empty trust path skips the check, so the report always reads as unchecked and cannot
  // change the exit status.
  const SignatureReport signature = InspectSignature(opened, package, "");
  if (flags.json) {
    PrintJson(opened, package, warnings, signature, digests);
  } else {
    PrintInfo(opened, package, digests);
    // No newline follows the second part: SignerLines brings its own, and gives an empty string
    // when the block was not described.
    std::printf("%s\n%s", SignatureLine(signature).c_str(), SignerLines(signature).c_str());
    // Unlike in verify, the warnings are part of the report on standard output, and the command
    // still returns kOk.
    for (const Warning& w : warnings) {
      std::printf("device warning: [%s] %s\n", w.rule.c_str(), w.message.c_str());
    }
  }
  return kOk;
}

}  // namespace qv::udpack
