// udpack: creates, verifies, inspects and extracts upgrade packages on a
// workstation. Verification is the device's own reader (UpgradeFile), so a
// package that passes here passes on the router. The reader's upgrade-log
// records never reach /tmp/upgrade_log: a log sink sends them to standard
// error with --verbose and drops them otherwise.
//
// Exit status: 0 success; 1 the operation failed (a package that does not
// verify, a file that cannot be read or written, sizes past the format's
// 32-bit limits); 2 the command line cannot be carried out (unknown option,
// bad or missing value, a missing input file, a text longer than its field).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/parse_number.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/upgrade_log.h"

namespace {

using qv::upgradeFile::EntryHeaderFields;
using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgradeFile::UpgradeFile;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kMainHelp[] =
    "usage: udpack [--verbose] COMMAND [ARGS]\n"
    "\n"
    "Creates, verifies, inspects and extracts upgrade packages.\n"
    "\n"
    "commands:\n"
    "  create -o OUT [FIELDS] FILE...   write a package holding FILE... as entries 0, 1, ...\n"
    "  verify PKG                       verify a package as the device does\n"
    "  info [--json] PKG                verify, then show the header fields and entries\n"
    "  extract PKG INDEX DEST           verify, then copy entry INDEX to DEST\n"
    "\n"
    "options:\n"
    "  --verbose   show the reader's upgrade-log records on standard error\n"
    "  --help      show this help; 'udpack COMMAND --help' shows a command's help\n"
    "\n"
    "exit status: 0 success, 1 the operation failed, 2 bad command line\n";

const char kCreateHelp[] =
    "usage: udpack create -o OUT [options] FILE...\n"
    "\n"
    "Writes a package whose entries 0, 1, 2, ... are the FILEs in order, with the\n"
    "package header digest and every entry digest computed. OUT is replaced.\n"
    "\n"
    "options (numbers are decimal or 0x-prefixed hexadecimal):\n"
    "  -o, --output OUT        the package to write (required)\n"
    "  --version N             16-bit package version (default 0)\n"
    "  --upgrade-name S        at most 32 bytes\n"
    "  --release-name S        at most 16 bytes\n"
    "  --file-date S           at most 8 bytes\n"
    "  --upgrade-id N          32-bit upgrade id (default 0)\n"
    "  --extra-text1 S         at most 8 bytes\n"
    "  --extra-text2 S         at most 8 bytes\n"
    "  --extra-word N          32-bit extra word (default 0)\n"
    "  --entry-text I=S        text of entry I, at most 32 bytes (padded with NUL)\n"
    "  --entry-words I=W1,W2   the two 32-bit words of entry I\n"
    "  --verbose               no effect (accepted for symmetry)\n"
    "\n"
    "A text longer than its field is an error, never cut. Entry sizes whose sum,\n"
    "or a package whose length, passes 32 bits is an error.\n";

const char kVerifyHelp[] =
    "usage: udpack verify [--verbose] PKG\n"
    "\n"
    "Verifies PKG with the device's reader (header digest and every entry digest).\n"
    "Prints 'OK: N entries' and exits 0, or prints the reader's failure text on\n"
    "standard error and exits 1.\n";

const char kInfoHelp[] =
    "usage: udpack info [--json] [--verbose] PKG\n"
    "\n"
    "Verifies PKG, then prints its header fields and one line per entry (index,\n"
    "offset, size, entry words, entry text with NUL bytes escaped). With --json\n"
    "prints one JSON object instead. A package that does not verify exits 1.\n";

const char kExtractHelp[] =
    "usage: udpack extract [--verbose] PKG INDEX DEST\n"
    "\n"
    "Verifies PKG, then copies entry INDEX (zero-based) to DEST. Whatever is at\n"
    "DEST is replaced by a new file of mode 0755 (under the umask). The copy is\n"
    "read from the file that was verified and its digest is checked again: if\n"
    "PKG changed in between, or the copy fails, nothing is left at DEST.\n";

bool gVerbose = false;

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "udpack%s%s: %s (see 'udpack%s%s --help')\n", command.empty() ? "" : " ",
               command.c_str(), message.c_str(), command.empty() ? "" : " ", command.c_str());
  return kUsage;
}

int Failure(const std::string& message) {
  std::fprintf(stderr, "udpack: %s\n", message.c_str());
  return kFailed;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value) {
  uint64_t number = 0;
  if (!qv::tools::ParseUnsignedNumber(text, max, number)) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// Command-line walker shared by the subcommands: options with a value take it
// from "--name=VALUE" or from the next argument; "--" ends the options.
class Args {
 public:
  Args(int argc, char** argv, int first) : argv_(argv + first, argv + argc) {}

  bool Done() const { return next_ >= argv_.size(); }
  // True when the current argument is an option (and options have not ended).
  bool AtOption() {
    if (Done() || endOfOptions_) return false;
    if (argv_[next_] == "--") {
      endOfOptions_ = true;
      ++next_;
      return false;
    }
    return argv_[next_].size() > 1 && argv_[next_][0] == '-';
  }
  std::string Take() { return argv_[next_++]; }
  // Splits "--name=value" into name and value.
  static std::pair<std::string, std::string> Split(const std::string& option, bool& hasValue) {
    const auto eq = option.find('=');
    hasValue = option.rfind("--", 0) == 0 && eq != std::string::npos;
    if (!hasValue) return {option, ""};
    return {option.substr(0, eq), option.substr(eq + 1)};
  }
  // The value of an option: the inline one, or the next argument.
  bool Value(bool hasInline, std::string& inlineValue, std::string& value) {
    if (hasInline) {
      value = inlineValue;
      return true;
    }
    if (Done()) return false;
    value = Take();
    return true;
  }

 private:
  std::vector<std::string> argv_;
  size_t next_ = 0;
  bool endOfOptions_ = false;
};

// Parses INDEX=REST for the per-entry options.
bool SplitIndexed(const std::string& text, uint32_t& index, std::string& rest) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  if (!ParseNumber(text.substr(0, eq), 0xFFFFFFFFu, index)) return false;
  rest = text.substr(eq + 1);
  return true;
}

bool InputExists(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  why = path + ": " + std::strerror(errno);
  return false;
}

int Create(Args& args) {
  const std::string cmd = "create";
  PackageHeaderFields header;
  std::string output;
  std::vector<std::string> files;
  std::map<uint32_t, std::string> entryTexts;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> entryWords;

  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!args.Done()) files.push_back(args.Take());
      continue;
    }
    bool hasInline = false;
    auto [name, inlineValue] = Args::Split(args.Take(), hasInline);
    if (name == "--help" || name == "-h") {
      std::fputs(kCreateHelp, stdout);
      std::exit(kOk);
    }
    if (name == "--verbose") continue;
    std::string value;
    static const char* const kWithValue[] = {
        "-o",          "--output",      "--version",     "--upgrade-name", "--release-name",
        "--file-date", "--upgrade-id",  "--extra-text1", "--extra-text2",  "--extra-word",
        "--entry-text", "--entry-words"};
    bool known = false;
    for (const char* option : kWithValue) known = known || name == option;
    if (!known) return UsageError(cmd, "unknown option " + name);
    if (!args.Value(hasInline, inlineValue, value)) {
      return UsageError(cmd, "option " + name + " needs a value");
    }
    uint32_t number = 0;
    if (name == "-o" || name == "--output") {
      output = value;
    } else if (name == "--version") {
      if (!ParseNumber(value, 0xFFFF, number)) {
        return UsageError(cmd, "--version: '" + value + "' is not a number from 0 to 65535");
      }
      header.version = static_cast<uint16_t>(number);
    } else if (name == "--upgrade-id" || name == "--extra-word") {
      if (!ParseNumber(value, 0xFFFFFFFFu, number)) {
        return UsageError(cmd, name + ": '" + value + "' is not a 32-bit unsigned number");
      }
      (name == "--upgrade-id" ? header.upgradeId : header.extraWord) = number;
    } else if (name == "--upgrade-name") {
      header.upgradeName = value;
    } else if (name == "--release-name") {
      header.releaseName = value;
    } else if (name == "--file-date") {
      header.fileDate = value;
    } else if (name == "--extra-text1") {
      header.extraText1 = value;
    } else if (name == "--extra-text2") {
      header.extraText2 = value;
    } else if (name == "--entry-text") {
      uint32_t index = 0;
      std::string text;
      if (!SplitIndexed(value, index, text)) {
        return UsageError(cmd, "--entry-text: '" + value + "' is not INDEX=TEXT");
      }
      entryTexts[index] = text;
    } else {  // --entry-words
      uint32_t index = 0, w1 = 0, w2 = 0;
      std::string words;
      const bool ok = SplitIndexed(value, index, words) && words.find(',') != std::string::npos &&
                      ParseNumber(words.substr(0, words.find(',')), 0xFFFFFFFFu, w1) &&
                      ParseNumber(words.substr(words.find(',') + 1), 0xFFFFFFFFu, w2);
      if (!ok) return UsageError(cmd, "--entry-words: '" + value + "' is not INDEX=W1,W2");
      entryWords[index] = {w1, w2};
    }
  }

  if (output.empty()) return UsageError(cmd, "no output given (-o OUT)");
  if (files.empty()) return UsageError(cmd, "no input files given");
  for (const auto& [index, text] : entryTexts) {
    if (index >= files.size()) {
      return UsageError(cmd, "--entry-text names entry " + std::to_string(index) + " but there " +
                                 (files.size() == 1 ? "is 1 file" :
                                  "are " + std::to_string(files.size()) + " files"));
    }
  }
  for (const auto& [index, words] : entryWords) {
    if (index >= files.size()) {
      return UsageError(cmd, "--entry-words names entry " + std::to_string(index) + " but there " +
                                 (files.size() == 1 ? "is 1 file" :
                                  "are " + std::to_string(files.size()) + " files"));
    }
  }

  std::vector<PackageEntry> entries;
  for (uint32_t i = 0; i < files.size(); ++i) {
    std::string why;
    if (!InputExists(files[i], why)) return UsageError(cmd, why);
    PackageEntry entry;
    entry.sourcePath = files[i];
    if (auto t = entryTexts.find(i); t != entryTexts.end()) entry.fields.entryText = t->second;
    if (auto w = entryWords.find(i); w != entryWords.end()) {
      entry.fields.entryWord1 = w->second.first;
      entry.fields.entryWord2 = w->second.second;
    }
    entries.push_back(std::move(entry));
  }

  // Field widths are a command-line matter: check them before any file is read.
  unsigned char scratch[qv::upgradeFile::layout::kHeaderSize];
  std::string error;
  if (!qv::upgradeFile::EncodePackageHeader(header, 0, scratch, error)) {
    return UsageError(cmd, error);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!qv::upgradeFile::EncodeInnerHeader(entries[i].fields, 0, scratch, error)) {
      return UsageError(cmd, "entry " + std::to_string(i) + ": " + error);
    }
  }
  if (!qv::upgradeFile::WritePackageFile(output, header, entries, error)) return Failure(error);
  return kOk;
}

// Shared option handling of the reading commands. Fills `positional` and sets
// `json` when allowed.
int ParseReading(Args& args, const std::string& cmd, const char* help, bool allowJson,
                 size_t wanted, std::vector<std::string>& positional, bool& json) {
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!args.Done()) positional.push_back(args.Take());
      continue;
    }
    const std::string option = args.Take();
    if (option == "--help" || option == "-h") {
      std::fputs(help, stdout);
      std::exit(kOk);
    } else if (option == "--verbose") {
      gVerbose = true;
    } else if (allowJson && option == "--json") {
      json = true;
    } else {
      return UsageError(cmd, "unknown option " + option);
    }
  }
  if (positional.size() != wanted) {
    return UsageError(cmd, positional.size() < wanted ? "missing argument" : "too many arguments");
  }
  std::string why;
  if (!InputExists(positional[0], why)) return UsageError(cmd, why);
  return -1;
}

// Runs the device's verification. On failure prints the reader's text (with
// the header record's own reason for a header that failed) and returns false.
bool Verify(UpgradeFile& package) {
  if (package.ParseFile()) return true;
  std::string message = package.ErrorMessage();
  if (message == "Unable to parse header" && !package.Information().ErrorMessage().empty()) {
    message += ": " + package.Information().ErrorMessage();
  }
  Failure(package.Path() + ": " + message);
  return false;
}

// Text with NUL shown as \0, quote and backslash escaped, other bytes outside
// printable ASCII as \xNN.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) {
      out += "\\0";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A JSON string. The fields are bytes, not necessarily UTF-8: every byte
// outside printable ASCII is written as \u00NN, so the output is always valid
// JSON and each code point is one byte of the field.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[7];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void PrintInfo(const UpgradeFile& package) {
  const auto& h = package.Information();
  std::printf("version: %u\n", static_cast<unsigned>(h.Version()));
  std::printf("upgradeName: \"%s\"\n", Escaped(h.UpgradeName()).c_str());
  std::printf("releaseName: \"%s\"\n", Escaped(h.ReleaseName()).c_str());
  std::printf("fileDate: \"%s\"\n", Escaped(h.FileDate()).c_str());
  std::printf("upgradeId: %u\n", static_cast<unsigned>(h.UpgradeId()));
  std::printf("extraText1: \"%s\"\n", Escaped(h.ExtraText1()).c_str());
  std::printf("extraText2: \"%s\"\n", Escaped(h.ExtraText2()).c_str());
  std::printf("extraWord: %u\n", static_cast<unsigned>(h.ExtraWord()));
  std::printf("fileSize: %u\n", static_cast<unsigned>(h.FileSize()));
  std::printf("entries: %zu\n", package.Files().size());
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    std::printf("entry %zu: offset %u size %u words %u %u text \"%s\"\n", i,
                static_cast<unsigned>(package.Offsets()[i]), static_cast<unsigned>(e.FileSize()),
                static_cast<unsigned>(e.EntryWord1()), static_cast<unsigned>(e.EntryWord2()),
                Escaped(e.EntryText()).c_str());
  }
}

void PrintJson(const UpgradeFile& package) {
  const auto& h = package.Information();
  std::string out = "{";
  out += "\"version\":" + std::to_string(h.Version());
  out += ",\"upgradeName\":" + JsonString(h.UpgradeName());
  out += ",\"releaseName\":" + JsonString(h.ReleaseName());
  out += ",\"fileDate\":" + JsonString(h.FileDate());
  out += ",\"upgradeId\":" + std::to_string(h.UpgradeId());
  out += ",\"extraText1\":" + JsonString(h.ExtraText1());
  out += ",\"extraText2\":" + JsonString(h.ExtraText2());
  out += ",\"extraWord\":" + std::to_string(h.ExtraWord());
  out += ",\"fileSize\":" + std::to_string(h.FileSize());
  out += ",\"entries\":[";
  for (size_t i = 0; i < package.Files().size(); ++i) {
    const auto& e = package.Files()[i].Information();
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(i);
    out += ",\"offset\":" + std::to_string(package.Offsets()[i]);
    out += ",\"size\":" + std::to_string(e.FileSize());
    out += ",\"entryWord1\":" + std::to_string(e.EntryWord1());
    out += ",\"entryWord2\":" + std::to_string(e.EntryWord2());
    out += ",\"entryText\":" + JsonString(e.EntryText()) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

int VerifyCommand(Args& args) {
  std::vector<std::string> positional;
  bool json = false;
  if (int rc = ParseReading(args, "verify", kVerifyHelp, false, 1, positional, json); rc >= 0) {
    return rc;
  }
  UpgradeFile package(positional[0]);
  if (!Verify(package)) return kFailed;
  std::printf("OK: %zu entries\n", package.Files().size());
  return kOk;
}

int InfoCommand(Args& args) {
  std::vector<std::string> positional;
  bool json = false;
  if (int rc = ParseReading(args, "info", kInfoHelp, true, 1, positional, json); rc >= 0) {
    return rc;
  }
  UpgradeFile package(positional[0]);
  if (!Verify(package)) return kFailed;
  if (json) {
    PrintJson(package);
  } else {
    PrintInfo(package);
  }
  return kOk;
}

int ExtractCommand(Args& args) {
  std::vector<std::string> positional;
  bool json = false;
  if (int rc = ParseReading(args, "extract", kExtractHelp, false, 3, positional, json); rc >= 0) {
    return rc;
  }
  uint32_t index = 0;
  if (!ParseNumber(positional[1], 0xFFFFFFFFu, index)) {
    return UsageError("extract", "INDEX '" + positional[1] + "' is not a number");
  }
  UpgradeFile package(positional[0]);
  if (!Verify(package)) return kFailed;
  if (!package.ExtractFile(index, positional[2])) {
    std::string message = package.Path() + ": " + package.ErrorMessage();
    if (index >= package.Files().size()) {
      message += " (entry " + std::to_string(index) + "; the package has " +
                 std::to_string(package.Files().size()) + " entries)";
    }
    return Failure(message);
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before anything can reach the reader, so no record is ever
  // written to the device's upgrade log from a workstation.
  qv::upgrader::utils::SetUpgradeLogSink([](const std::string& text) {
    if (gVerbose) std::fprintf(stderr, "%s\n", text.c_str());
  });

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kMainHelp, stdout);
      return kOk;
    }
    if (option == "--verbose") {
      gVerbose = true;
      continue;
    }
    return UsageError("", "unknown option " + option);
  }
  if (i >= argc) {
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  const std::string command = argv[i];
  Args args(argc, argv, i + 1);
  if (command == "create") return Create(args);
  if (command == "verify") return VerifyCommand(args);
  if (command == "info") return InfoCommand(args);
  if (command == "extract") return ExtractCommand(args);
  if (command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  return UsageError("", "unknown command " + command);
}
