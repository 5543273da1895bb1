// udpack diff: compares two packages as the device reads them: the header
// fields, the entries by index (added, removed, changed, with sizes and
// digests), what follows the last entry, and the validator line by line
// when both are scripts. Exit status as diff and cmp give it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/udpack/commands.h"
#include "tools/udpack/output.h"
#include "tools/udpack/package_reading.h"
#include "tools/udpack/text_diff.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/signature.h"

namespace qv::udpack {

namespace {

// After "usage: udpack diff OPTIONS A B".
const char kDiffHelp[] =
    "\n"
    "Verifies packages A and B, then prints how B differs from A, one line per\n"
    "difference, and nothing when they are equal:\n"
    "  header FIELD: OLD -> NEW     a header field (headerMd5 when no field\n"
    "                               differs but the header's reserved bytes)\n"
    "  entry N added: ROLE, SIZE, sha256 DIGEST\n"
    "  entry N removed: ROLE, SIZE, sha256 DIGEST\n"
    "  entry N changed: ROLE: what changed (text, size, words, sha256 of the\n"
    "                               bytes, md5 when only the inner header's\n"
    "                               reserved bytes differ)\n"
    "  after the last entry: OLD -> NEW   the signature block or other bytes\n"
    "Entries are compared by index, as the device takes them (the validator is\n"
    "entry 3, its database entry 4). When the validator changed and both are\n"
    "scripts (text beginning with \"#!\", at most 1 MiB), a unified diff of the\n"
    "two follows.\n"
    "\n"
    "Exit status: 0 the packages are equal, 1 they differ, 2 trouble (a package\n"
    "that cannot be read or does not verify, a bad command line).\n";

// Limits the memory a comparison takes, as Script loads the entry whole; exactly 1 MiB is still
// compared.
constexpr uint64_t kMaxScriptBytes = 1024 * 1024;

// A verified package and the digests of its parts.
struct Side {
  // Stays open for the life of the Side, because Script reads entry 3 through its descriptor long
  // after Load has returned.
  OpenedPackage opened;
  UpgradeFile package;
  PackageDigests digests;
  // Offset of the first byte after the last entry, where a signature block would begin.
  uint64_t end = 0;
  std::string trailerDigest;
  std::string trailerText;
};

// Returns -1 when `side` is filled, else kUsage. The package is verified before its digests and
// end are computed, so the sizes and offsets they use come from a package that passed.
int Load(const GlobalFlags& global, const std::string& path, Side& side) {
  if (OpenPackage("diff", path, side.opened) >= 0) return kUsage;
  side.package = UpgradeFile(side.opened.readerPath);
  if (!Verify(global, side.opened, side.package)) return kUsage;
  std::string error;
  if (!DigestPackage(side.opened, side.package, side.digests, error)) {
    // Failure is called for its message and its own status is dropped: here 1 means that the
    // packages differ, so trouble has to return kUsage.
    Failure(error);
    return kUsage;
  }
  side.end = PackageEnd(side.package);
  // Both are unsigned, so this relies on the end of a verified package not lying past the file's
  // length. A 1000-byte file whose entries end at 900 has a trailer of 100 bytes.
  const uint64_t trailer = side.opened.length - side.end;
  // An empty trailer gets a digest too, so two packages with nothing after the last entry compare
  // equal without a special case.
  if (!Sha256OfRange(side.opened.fd.Get(), side.end, trailer, side.trailerDigest, error)) {
    Failure(side.opened.path + ": cannot read: " + error);
    return kUsage;
  }
  std::vector<unsigned char> block;
  std::string reason;
  // The state only selects the wording below. Bytes that are not recognised as a signature block
  // are described as other bytes instead of failing the load.
  const auto state =
      qv::upgradeFile::ReadSignatureBlock(side.opened.fd.Get(), side.end, block, reason);
  using State = qv::upgradeFile::SignatureBlockState;
  side.trailerText = trailer == 0               ? std::string("nothing")
                     : state == State::kPresent ? "a signature block of " + HumanSize(trailer)
                                                : HumanSize(trailer) + " of other bytes";
  return -1;
}

bool ReadRange(int fd, uint64_t offset, uint64_t length, std::string& out) {
  // Sized up front so the loop can fill it in place; a length of 0 skips the loop and succeeds.
  out.assign(static_cast<size_t>(length), '\0');
  for (size_t done = 0; done < out.size();) {
    // pread may return fewer bytes than asked, so each turn continues at `done`. It leaves the
    // descriptor's own offset alone.
    const ssize_t n = ::pread(fd, &out[done], out.size() - done, static_cast<off_t>(offset + done));
    // Interrupted by a signal before anything was read: try again.
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the file before `length` bytes arrived, which counts as a failure just like
    // an error.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The quotes keep an empty text visible in a line such as "" -> "new".
std::string Quoted(const std::string& text) { return "\"" + Escaped(text) + "\""; }

std::string Role(const UpgradeFile& package, size_t index) {
  return EntryRoleText(index, package.Files()[index].Information().EntryText());
}

// `index` must exist in `side`: DiffCommand passes B for an added entry and A for a removed one.
std::string Summary(const Side& side, size_t index) {
  const auto& e = side.package.Files()[index].Information();
  return Role(side.package, index) + ", " + HumanSize(e.FileSize()) + " (" +
         std::to_string(e.FileSize()) + " bytes), sha256 " + side.digests.entries[index];
}

// The validator's text when it is a script small enough to compare.
bool Script(const Side& side, std::string& text) {
  // Needs at least four entries; DiffCommand checks that before calling.
  const auto& e = side.package.Files()[3].Information();
  // Tested before the read, which allocates the full size.
  if (e.FileSize() > kMaxScriptBytes) return false;
  if (!ReadRange(side.opened.fd.Get(), side.package.Offsets()[3], e.FileSize(), text)) return false;
  // A NUL byte marks the entry as binary even when it starts with "#!".
  return text.compare(0, 2, "#!") == 0 && text.find('\0') == std::string::npos;
}

}  // namespace

// Collects one line per difference and prints them together at the end. `lines` also carries the
// result: the exit status depends on whether it is empty, so a new kind of difference must add a
// line to be counted.
int DiffCommand(const std::vector<std::string>& args, GlobalFlags& global) {
  const std::string cmd = "diff";
  qv::tools::OptionTable table;
  table.Flag("--quiet", "", global.quiet).Flag("--verbose", "", global.verbose);
  qv::tools::Walk walk;
  const std::string help = "usage: udpack diff " + table.Usage() + " A B\n" + kDiffHelp;
  if (int rc = WalkCommand(cmd, table, args, help, walk); rc >= 0) return rc;
  if (int rc = CheckArgumentCount(cmd, walk, 2); rc >= 0) return rc;
  const std::vector<std::string>& positional = walk.arguments;
  Side a, b;
  if (int rc = Load(global, positional[0], a); rc >= 0) return rc;
  if (int rc = Load(global, positional[1], b); rc >= 0) return rc;

  std::vector<std::string> lines;
  const auto& ha = a.package.Information();
  const auto& hb = b.package.Information();
  // Adds a line only when the values differ; `text` does the same for strings.
  auto number = [&lines](const char* field, uint64_t x, uint64_t y) {
    if (x != y) {
      lines.push_back(std::string("header ") + field + ": " + std::to_string(x) + " -> " +
                      std::to_string(y));
    }
  };
  auto text = [&lines](const char* field, const std::string& x, const std::string& y) {
    if (x != y)
      lines.push_back(std::string("header ") + field + ": " + Quoted(x) + " -> " + Quoted(y));
  };
  number("version", ha.Version(), hb.Version());
  text("upgradeName", ha.UpgradeName(), hb.UpgradeName());
  text("releaseName", ha.ReleaseName(), hb.ReleaseName());
  text("fileDate", ha.FileDate(), hb.FileDate());
  number("upgradeId", ha.UpgradeId(), hb.UpgradeId());
  text("extraText1", ha.ExtraText1(), hb.ExtraText1());
  text("extraText2", ha.ExtraText2(), hb.ExtraText2());
  number("extraWord", ha.ExtraWord(), hb.ExtraWord());
  number("fileSize", ha.FileSize(), hb.FileSize());
  const std::string md5a = Hex(ha.HeaderMd5(), layout::kDigestSize);
  const std::string md5b = Hex(hb.HeaderMd5(), layout::kDigestSize);
  // This must stay after the last field and before the entries, since only at this point does an
  // empty `lines` mean that no header field differs. Otherwise the digest would repeat a
  // difference already listed.
  if (lines.empty() && md5a != md5b) lines.push_back("header headerMd5: " + md5a + " -> " + md5b);

  const size_t na = a.package.Files().size(), nb = b.package.Files().size();
  // Runs to the longer of the two lists. With 4 entries in A and 5 in B, index 4 is reported as
  // added, and the continue keeps Files()[4] of A from being read.
  for (size_t i = 0; i < std::max(na, nb); ++i) {
    const std::string entry = "entry " + std::to_string(i);
    if (i >= na) {
      lines.push_back(entry + " added: " + Summary(b, i));
      continue;
    }
    if (i >= nb) {
      lines.push_back(entry + " removed: " + Summary(a, i));
      continue;
    }
    const auto& ea = a.package.Files()[i].Information();
    const auto& eb = b.package.Files()[i].Information();
    std::vector<std::string> changes;
    if (ea.EntryText() != eb.EntryText()) {
      changes.push_back("text " + Quoted(ea.EntryText()) + " -> " + Quoted(eb.EntryText()));
    }
    if (ea.FileSize() != eb.FileSize()) {
      changes.push_back("size " + HumanSize(ea.FileSize()) + " (" + std::to_string(ea.FileSize()) +
                        " bytes) -> " + HumanSize(eb.FileSize()) + " (" +
                        std::to_string(eb.FileSize()) + " bytes)");
    }
    if (ea.EntryWord1() != eb.EntryWord1() || ea.EntryWord2() != eb.EntryWord2()) {
      changes.push_back("words " + std::to_string(ea.EntryWord1()) + " " +
                        std::to_string(ea.EntryWord2()) + " -> " + std::to_string(eb.EntryWord1()) +
                        " " + std::to_string(eb.EntryWord2()));
    }
    // Catches contents that changed while the size stayed the same.
    if (a.digests.entries[i] != b.digests.entries[i]) {
      changes.push_back("sha256 " + a.digests.entries[i] + " -> " + b.digests.entries[i]);
    }
    const std::string ma = Hex(ea.Md5(), layout::kDigestSize);
    const std::string mb = Hex(eb.Md5(), layout::kDigestSize);
    // Reported only when nothing else in the entry differs, because a changed field or content
    // already explains a new md5.
    if (changes.empty() && ma != mb) changes.push_back("md5 " + ma + " -> " + mb);
    if (changes.empty()) continue;
    // The role is taken from B, so an entry whose text changed is described by its new text.
    std::string line = entry + " changed: " + Role(b.package, i) + ":";
    // Joins the changes as "entry 3 changed: ROLE: size ...; sha256 ...".
    for (size_t c = 0; c < changes.size(); ++c) line += (c == 0 ? " " : "; ") + changes[c];
    lines.push_back(line);
  }
  // Decided by digest, not by the wording: two different signature blocks of one size give the
  // same text on both sides of the arrow, and the line is still printed.
  if (a.trailerDigest != b.trailerDigest) {
    lines.push_back("after the last entry: " + a.trailerText + " -> " + b.trailerText);
  }

  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  // Different digests have already added a line for entry 3, so whatever happens in this block
  // leaves the exit status unchanged. The counts are checked first because Script and the digest
  // lookups index entry 3 directly.
  if (na > 3 && nb > 3 && a.digests.entries[3] != b.digests.entries[3]) {
    std::string scriptA, scriptB, hunks;
    // If either side is not a script, is too large or cannot be read, no hunks are printed and the
    // entry's line above stands alone.
    if (Script(a, scriptA) && Script(b, scriptB)) {
      if (UnifiedDiff(scriptA, scriptB, hunks)) {
        std::printf("--- %s (entry 3)\n+++ %s (entry 3)\n%s", a.opened.path.c_str(),
                    b.opened.path.c_str(), hunks.c_str());
      } else {
        std::printf("the validator scripts are too long to compare line by line\n");
      }
    }
  }
  if (std::fflush(stdout) != 0)
    return Failure("standard output: " + std::string(std::strerror(errno)));
  return lines.empty() ? kOk : kFailed;
}

}  // namespace qv::udpack
