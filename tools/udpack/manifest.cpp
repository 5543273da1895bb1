/*
 * Checks a package against a SHA256SUMS list. ReadManifest turns the file into ManifestLine
 * records with lower-case digests and unescaped names. CheckManifest then looks up each entry,
 * under the name EntryFileName builds for it, and after that the package file itself. The `used`
 * flag carries the matches from these lookups to a last pass, which reports the lines that nothing
 * claimed. ManifestProblemJson turns one finding into values.
 */
#include "tools/udpack/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/udpack/options.h"
#include "tools/udpack/output.h"
#include "utils/unique_fd.h"

namespace qv::udpack {

using qv::upgradeFile::UpgradeFile;

// Lines read before a malformed one stay in `lines` when this returns false, so the result must be
// checked before they are used.
bool ReadManifest(const std::string& path, std::vector<ManifestLine>& lines, std::string& error) {
  // Opened without blocking and read only when it is a regular file: a FIFO
  // would wait for a writer.
  qv::upgrader::utils::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    // A last line without a newline ends at the end of the text; `at` then becomes size + 1, which
    // ends the loop.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(at, eol - at);
    at = eol + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const bool escaped = line[0] == '\\';
    // Dropping the marker puts the digest at offset 0, where the checks below expect it.
    if (escaped) line.erase(0, 1);
    ManifestLine entry;
    entry.number = number;
    // 64 digits and two separators take 66 bytes, so a longer line has a name of at least one
    // byte, and line[64] and line[65] are in range.
    bool hex = line.size() > 66;
    for (size_t i = 0; hex && i < 64; ++i) hex = std::isxdigit(static_cast<unsigned char>(line[i]));
    if (!hex || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
      error = path + ": line " + std::to_string(number) + " is not 'SHA256  NAME'";
      return false;
    }
    for (size_t i = 0; i < 64; ++i) {
      entry.digest += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    const std::string name = line.substr(66);
    for (size_t i = 0; i < name.size(); ++i) {
      // In a marked line, backslash and n become a newline and a doubled backslash becomes one; in
      // other lines backslashes are kept.
      if (escaped && name[i] == '\\' && i + 1 < name.size()) {
        entry.name += name[i + 1] == 'n' ? '\n' : name[i + 1];
        ++i;
      } else {
        entry.name += name[i];
      }
    }
    lines.push_back(entry);
  }
  return true;
}

// `digests.entries` must hold one digest per file of the package, since it is indexed by entry
// number.
std::vector<ManifestProblem> CheckManifest(const OpenedPackage& opened, const UpgradeFile& package,
                                           const PackageDigests& digests,
                                           std::vector<ManifestLine>& lines) {
  std::vector<ManifestProblem> problems;
  auto find = [&lines](const std::string& name) -> ManifestLine* {
    for (ManifestLine& line : lines) {
      // Only the last path component counts, so "out/0-kernel" matches entry 0 named "0-kernel".
      // The pointer returned stays valid because `lines` is not resized here.
      if (BaseName(line.name) == name) return &line;
    }
    return nullptr;
  };
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const std::string name = EntryFileName(i, package.Files()[i].Information().EntryText());
    const auto index = static_cast<int64_t>(i);
    ManifestLine* line = find(name);
    if (line == nullptr) {
      problems.push_back({"not_listed", index, name, 0, "", "",
                          "entry " + std::to_string(i) + " (" + name + ") is not listed"});
      continue;
    }
    line->used = true;
    // A plain string comparison, so both digests must be in the same letter case.
    if (line->digest != digests.entries[i]) {
      problems.push_back({"digest_differs", index, name, line->number, digests.entries[i],
                          line->digest,
                          "entry " + std::to_string(i) + " (" + name + ") has SHA-256 " +
                              digests.entries[i] + ", the manifest " + line->digest});
    }
  }
  // A line for the package itself is optional: its absence is no problem, unlike that of an entry.
  if (ManifestLine* line = find(BaseName(opened.path)); line != nullptr && !line->used) {
    line->used = true;
    if (line->digest != digests.file) {
      problems.push_back(
          {"digest_differs", -1, line->name, line->number, digests.file, line->digest,
           "the file has SHA-256 " + digests.file + ", the manifest " + line->digest});
    }
  }
  for (const ManifestLine& line : lines) {
    if (!line.used) {
      problems.push_back({"unknown_name", -1, line.name, line.number, "", "",
                          "line " + std::to_string(line.number) + " names " + Escaped(line.name) +
                              ", which is neither an entry nor the package"});
    }
  }
  return problems;
}

Json ManifestProblemJson(const ManifestProblem& p) {
  Json out;
  out["problem"] = p.kind;
  // Entry 0 is a real index, so -1 stands for none; line numbers start at 1, which leaves 0 free
  // for that.
  out["entry"] = p.entry < 0 ? Json() : Json(p.entry);
  out["name"] = p.name.empty() ? Json() : JsonBytes(p.name);
  out["line"] = p.line == 0 ? Json() : Json(p.line);
  out["sha256"] = p.sha256.empty() ? Json() : Json(p.sha256);
  out["manifest_sha256"] = p.listed.empty() ? Json() : Json(p.listed);
  out["message"] = JsonBytes(p.text);
  return out;
}

}  // namespace qv::udpack
