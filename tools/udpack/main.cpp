// udpack: creates, verifies, inspects and extracts upgrade packages on a
// workstation. Verification is the device's own reader (UpgradeFile), so a
// package that passes here passes on the router. The reader's upgrade-log
// records never reach /tmp/upgrade_log: a log sink sends them to standard
// error with --verbose and drops them otherwise.
//
// A workstation tool must not damage the workstation, even run as root with
// an odd path: packages are read only when they are regular files (a FIFO
// would block the reader forever), `extract` writes where DEST points the
// way cp does (through a link, into a device node, to standard output for
// "-") and never replaces what stands there, and `create` replaces OUT only
// with a finished package (see WritePackageFile).
//
// Exit status: 0 success; 1 the operation failed (a package that does not
// verify, a file that cannot be read or written, sizes past the format's
// 32-bit limits, with --device a rule of the device broken); 2 the command
// line cannot be carried out (unknown option, bad or missing value, a
// missing or non-regular input file, a text longer than its field).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tools/udpack/progress.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/signature.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace {

using qv::udpack::Progress;
using qv::upgradeFile::EntryHeaderFields;
using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgradeFile::UpgradeFile;
using qv::upgrader::utils::UniqueFd;
namespace layout = qv::upgradeFile::layout;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Version of the --json objects of info and verify; raised when a member
// changes meaning or goes away (new members do not raise it).
constexpr int kJsonFormat = 1;

// What the device's upgrade run needs of a package (which file it picks up,
// which entries it extracts).
constexpr uint64_t kDeviceMinimumExclusive = 20971520;  // it takes only larger files
constexpr size_t kDeviceEntries = 5;                    // validator 3, database 4
// The device formats "DIR/NAME" into a 32-byte buffer (31 characters kept),
// DIR being "/tmp/ramdisk/" or "/tmp/", so the text holds a double slash.
constexpr size_t kDevicePathChars = 31;
constexpr size_t kRamdiskPrefixChars = sizeof "/tmp/ramdisk//" - 1;
constexpr size_t kTmpPrefixChars = sizeof "/tmp//" - 1;

const char kMainHelp[] =
    "usage: udpack [--verbose] [--quiet] COMMAND [ARGS]\n"
    "       udpack --version\n"
    "\n"
    "Creates, verifies, inspects and extracts upgrade packages.\n"
    "\n"
    "commands:\n"
    "  create -o OUT [FIELDS] FILE...   write a package holding FILE... as entries 0, 1, ...\n"
    "  verify [--device] [--json] [--trust TRUST.pem] PKG\n"
    "                                   verify a package as the device does\n"
    "  info [--json] PKG                verify, then show the header fields and entries\n"
    "  extract PKG INDEX DEST           verify, then copy entry INDEX to DEST ('-': stdout)\n"
    "  sign --cert CERT --key KEY [--chain CHAIN] -o OUT PKG\n"
    "                                   write PKG to OUT with a signature block\n"
    "\n"
    "options:\n"
    "  --verbose   show the reader's upgrade-log records on standard error\n"
    "  --quiet     no progress line (shown on a terminal for packages of 1 MiB or more)\n"
    "  --version   print udpack's version\n"
    "  --help      show this help; 'udpack COMMAND --help' shows a command's help\n"
    "\n"
    "create and verify warn on standard error when the device would not run the\n"
    "package: its name does not begin with \"ud\" or is too long for the device's\n"
    "path buffer, it is 20 MiB or smaller, or it lacks entries 3 and 4.\n"
    "\n"
    "exit status: 0 success, 1 the operation failed, 2 bad command line\n";

const char kCreateHelp[] =
    "usage: udpack create -o OUT [options] FILE...\n"
    "\n"
    "Writes a package whose entries 0, 1, 2, ... are the FILEs in order, with the\n"
    "package header digest and every entry digest computed. The package is\n"
    "written beside OUT and renamed over it when complete: on any failure an\n"
    "existing OUT is left as it was. A link at OUT is followed; an OUT that is\n"
    "not a regular file (a device node, a FIFO, a directory) is refused.\n"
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
    "  --quiet                 no progress line\n"
    "  --verbose               no effect (accepted for symmetry)\n"
    "\n"
    "A text longer than its field is an error, never cut. Entry sizes whose sum,\n"
    "or a package whose length, passes 32 bits is an error. A package the device\n"
    "would not run is written, with a warning per rule it breaks.\n";

const char kVerifyHelp[] =
    "usage: udpack verify [--device] [--json] [--trust TRUST.pem] [--quiet] [--verbose] PKG\n"
    "\n"
    "Verifies PKG with the device's reader (header digest and every entry digest).\n"
    "Prints 'OK: N entries' and exits 0, or prints the reader's failure text and\n"
    "where the reader stopped on standard error and exits 1. A second line tells\n"
    "whether a signature block follows the last entry ('signature: none',\n"
    "'signature: present, signer SUBJECT, not checked').\n"
    "\n"
    "--trust TRUST.pem checks the signature as a device that holds TRUST.pem as\n"
    "its trust file does: the signer's certificate must chain, through the\n"
    "certificates in the block, to one of TRUST.pem's certificates (validity times\n"
    "are not checked). Prints 'signature: verified, signer SUBJECT', or the reason\n"
    "on standard error and exits 1 (a package without a block fails too).\n"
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
    "\"none\"|\"present\"|\"damaged\", \"signer\", \"checked\", \"verified\", \"error\"}}.\n";

const char kInfoHelp[] =
    "usage: udpack info [--json] [--quiet] [--verbose] PKG\n"
    "\n"
    "Verifies PKG, then prints its header fields with the stored header MD5, the\n"
    "file's real length beside the header's size field and any bytes after the\n"
    "last entry, and one line per entry (index, offset, size, entry words, stored\n"
    "MD5, entry text with NUL bytes escaped). With --json prints one JSON object\n"
    "instead (\"format\" is its version; each entry's text is given raw as\n"
    "\"entryText\" and cut at the first NUL as \"entryTextTrimmed\"). A package that\n"
    "does not verify exits 1.\n";

const char kSignHelp[] =
    "usage: udpack sign --cert CERT.pem --key KEY.pem [--chain CHAIN.pem] -o OUT PKG\n"
    "\n"
    "Verifies PKG, then writes it to OUT followed by a signature block: a CMS\n"
    "signature (DER, detached, SHA-256) over every byte from the package header to\n"
    "the end of the last entry, made with KEY.pem for the certificate CERT.pem, and\n"
    "carrying the certificates of CHAIN.pem so that a device can reach its trust\n"
    "anchor; then the 8 bytes \"QVUDSIG1\" and the CMS structure's length as a\n"
    "big-endian 32-bit number. A signature block PKG already has is replaced.\n"
    "OUT may be PKG itself. OUT is written beside and renamed when complete, as\n"
    "create writes it. The key is only read, never written anywhere; a key file\n"
    "that other users can read gets a warning.\n";

const char kExtractHelp[] =
    "usage: udpack extract [--quiet] [--verbose] PKG INDEX DEST\n"
    "\n"
    "Verifies PKG, then copies entry INDEX (zero-based) to DEST. The copy is read\n"
    "from the file that was verified and its digest is checked again as it is\n"
    "copied. DEST is written the way cp writes: a new file gets mode 0755 (under\n"
    "the umask), an existing file is overwritten in place (keeping its mode and\n"
    "owner), a link is written through, a device node is written to. '-' writes\n"
    "to standard output. A directory is refused. When the copy fails (PKG changed\n"
    "in between, a read or write failed) a DEST made here is removed again; an\n"
    "existing file is reported incomplete.\n";

bool gVerbose = false;
bool gQuiet = false;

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

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// The device's rules for a package it will run.

struct Warning {
  std::string rule;
  std::string message;
};

// The rules a package named `name` (as it will be placed on the device),
// `length` bytes long and holding `entries` entries breaks.
std::vector<Warning> DeviceWarnings(const std::string& name, uint64_t length, size_t entries) {
  std::vector<Warning> warnings;
  if (name.compare(0, 2, "ud") != 0) {
    warnings.push_back({"name", "the device picks up only a package whose name begins with \"ud\""});
  }
  const size_t ramdiskRoom = kDevicePathChars - kRamdiskPrefixChars;
  const size_t tmpRoom = kDevicePathChars - kTmpPrefixChars;
  if (name.size() > ramdiskRoom) {
    warnings.push_back(
        {"name-length", "the device looks for \"/tmp/ramdisk//NAME\" cut to 31 characters: a name of " +
                            std::to_string(name.size()) + " characters is not found in /tmp/ramdisk/" +
                            (name.size() > tmpRoom ? " nor in /tmp/" : "") + " (at most " +
                            std::to_string(ramdiskRoom) + " there, " + std::to_string(tmpRoom) +
                            " in /tmp/)"});
  }
  if (length <= kDeviceMinimumExclusive) {
    warnings.push_back({"size", "the device ignores a package of 20971520 bytes (20 MiB) or less; "
                                "this one is " + std::to_string(length) + " bytes"});
  }
  if (entries < kDeviceEntries) {
    warnings.push_back({"entries", "the device runs the validator from entry 3 with the database "
                                   "from entry 4; this package has " + std::to_string(entries) +
                                   (entries == 1 ? " entry" : " entries")});
  }
  return warnings;
}

void PrintWarnings(const std::string& path, const std::vector<Warning>& warnings, bool failures) {
  for (const Warning& w : warnings) {
    std::fprintf(stderr, "udpack: %s: %s: [%s] %s\n", failures ? "error" : "warning", path.c_str(),
                 w.rule.c_str(), w.message.c_str());
  }
}

// ---------------------------------------------------------------------------
// Command-line walker shared by the subcommands: options with a value take it
// from "--name=VALUE" or from the next argument; "--" ends the options.
class Args {
 public:
  Args(int argc, char** argv, int first) : argv_(argv + first, argv + argc) {}

  bool Done() const { return next_ >= argv_.size(); }
  // True when the current argument is an option (and options have not ended).
  // A lone "-" is an argument (standard output for extract).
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

bool InputExists(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  error = path + ": " + std::strerror(errno);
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
    if (name == "--quiet") {
      gQuiet = true;
      continue;
    }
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
  uint64_t length = layout::kHeaderSize;
  for (uint32_t i = 0; i < files.size(); ++i) {
    std::string error;
    if (!InputExists(files[i], error)) return UsageError(cmd, error);
    struct stat st {};
    if (::stat(files[i].c_str(), &st) == 0) length += layout::kHeaderSize + st.st_size;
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
  unsigned char scratch[layout::kHeaderSize];
  std::string error;
  if (!qv::upgradeFile::EncodePackageHeader(header, 0, scratch, error)) {
    return UsageError(cmd, error);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!qv::upgradeFile::EncodeInnerHeader(entries[i].fields, 0, scratch, error)) {
      return UsageError(cmd, "entry " + std::to_string(i) + ": " + error);
    }
  }
  Progress progress(!gQuiet, "udpack: writing " + output, length, Progress::Counter::kWritten);
  const bool written = qv::upgradeFile::WritePackageFile(output, header, entries, error);
  progress.Finish(written);
  if (!written) return Failure(error);
  PrintWarnings(output, DeviceWarnings(BaseName(output), length, entries.size()), false);
  return kOk;
}

// ---------------------------------------------------------------------------
// Reading a package.

// A package opened for reading: the descriptor pins the file that was
// checked, and the reader opens that same file through /proc/self/fd, so a
// name swapped for a FIFO or another file after the check changes nothing.
struct OpenedPackage {
  std::string path;  // as the user gave it
  UniqueFd fd;
  uint64_t length = 0;
  std::string readerPath;  // what the reader opens
};

// Opens `path` without blocking (a FIFO would wait for a writer) and accepts
// only a regular file. Returns -1 when opened, otherwise the exit status
// after printing why.
int OpenPackage(const std::string& cmd, const std::string& path, OpenedPackage& package) {
  package.path = path;
  package.fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!package.fd) {
    const int err = errno;
    if (err == ENOENT) return UsageError(cmd, path + ": " + std::strerror(err));
    return Failure(path + ": cannot open: " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(package.fd.Get(), &st) != 0) {
    const int err = errno;
    return Failure(path + ": cannot examine: " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    return UsageError(cmd, path + ": not a regular file; a package is read only from a regular file");
  }
  package.length = static_cast<uint64_t>(st.st_size);
  package.readerPath = "/proc/self/fd/" + std::to_string(package.fd.Get());
  return -1;
}

// The reader's text with its name for the package replaced by the user's.
std::string ReaderText(const OpenedPackage& opened, std::string text) {
  for (size_t at = text.find(opened.readerPath); at != std::string::npos;
       at = text.find(opened.readerPath, at + opened.path.size())) {
    text.replace(at, opened.readerPath.size(), opened.path);
  }
  return text;
}

// Where the reader stopped in a package that failed to parse: the entry it
// was reading (-1 for the package header) and the offset of its header.
struct Stop {
  long long entry = -1;
  uint64_t offset = 0;
};

Stop WhereParseStopped(const UpgradeFile& package) {
  Stop stop;
  const std::string& message = package.ErrorMessage();
  if (message == "Unable to read header bytes" || message == "Unable to parse header") return stop;
  stop.entry = static_cast<long long>(package.Files().size());
  stop.offset = package.Offsets().empty()
                    ? layout::kHeaderSize
                    : uint64_t{package.Offsets().back()} + package.Files().back().FileSize();
  return stop;
}

std::string StopText(const Stop& stop, uint64_t length) {
  const std::string file = " (the file is " + std::to_string(length) + " bytes)";
  if (stop.entry < 0) return "the reader stopped at the package header, offset 0" + file;
  return "the reader stopped at entry " + std::to_string(stop.entry) + ", whose header is at offset " +
         std::to_string(stop.offset) + file;
}

// The reader's failure text, with the header record's own reason for a
// header that failed.
std::string ParseFailureText(const OpenedPackage& opened, const UpgradeFile& package) {
  std::string message = package.ErrorMessage();
  if (message == "Unable to parse header" && !package.Information().ErrorMessage().empty()) {
    message += ": " + package.Information().ErrorMessage();
  }
  return ReaderText(opened, message);
}

// Runs the device's verification, with a progress line. `quietFailure`
// leaves the failure to the caller; otherwise the reader's text and where
// it stopped are printed.
bool Verify(const OpenedPackage& opened, UpgradeFile& package, bool quietFailure = false) {
  Progress progress(!gQuiet, "udpack: verifying " + opened.path, opened.length,
                    Progress::Counter::kRead);
  const bool ok = package.ParseFile();
  progress.Finish(ok);
  if (ok || quietFailure) return ok;
  Failure(opened.path + ": " + ParseFailureText(opened, package));
  Failure(opened.path + ": " + StopText(WhereParseStopped(package), opened.length));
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

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string TrimmedAtNul(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string JsonWarnings(const std::vector<Warning>& warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"rule\":" + JsonString(warnings[i].rule) +
           ",\"message\":" + JsonString(warnings[i].message) + "}";
  }
  return out + "]";
}

// Where a verified package ends: the reader reads no further.
uint64_t PackageEnd(const UpgradeFile& package) {
  return uint64_t{layout::kHeaderSize} * (1 + package.Files().size()) +
         package.Information().FileSize();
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

struct SignatureReport;
std::string SignatureJson(const SignatureReport& r);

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

// Shared option handling of the reading commands. Fills `positional` and the
// flags the command allows. Returns -1 to go on, else the exit status.
struct ReadingFlags {
  bool json = false;
  bool device = false;
  std::string trust;  // verify --trust
};

int ParseReading(Args& args, const std::string& cmd, const char* help, bool allowJson,
                 bool allowDevice, size_t wanted, std::vector<std::string>& positional,
                 ReadingFlags& flags) {
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!args.Done()) positional.push_back(args.Take());
      continue;
    }
    bool hasInline = false;
    auto [option, inlineValue] = Args::Split(args.Take(), hasInline);
    if (allowDevice && option == "--trust") {
      if (!args.Value(hasInline, inlineValue, flags.trust) || flags.trust.empty()) {
        return UsageError(cmd, "--trust needs a file of PEM certificates");
      }
      std::string error;
      if (!InputExists(flags.trust, error)) return UsageError(cmd, error);
      continue;
    }
    if (hasInline) return UsageError(cmd, "unknown option " + option + "=" + inlineValue);
    if (option == "--help" || option == "-h") {
      std::fputs(help, stdout);
      std::exit(kOk);
    } else if (option == "--verbose") {
      gVerbose = true;
    } else if (option == "--quiet") {
      gQuiet = true;
    } else if (allowJson && option == "--json") {
      flags.json = true;
    } else if (allowDevice && option == "--device") {
      flags.device = true;
    } else {
      return UsageError(cmd, "unknown option " + option);
    }
  }
  if (positional.size() != wanted) {
    return UsageError(cmd, positional.size() < wanted ? "missing argument" : "too many arguments");
  }
  return -1;
}

// The signature block after the last entry of a verified package, as udpack
// reports it.
struct SignatureReport {
  qv::upgradeFile::SignatureBlockState state = qv::upgradeFile::SignatureBlockState::kAbsent;
  std::string signer;  // when present and decodable
  std::string error;   // why it is damaged, or why it did not verify
  bool checked = false;
  bool verified = false;
};

SignatureReport InspectSignature(const OpenedPackage& opened, UpgradeFile& package,
                                 const std::string& trust) {
  SignatureReport report;
  std::vector<unsigned char> block;
  std::string reason;
  report.state = qv::upgradeFile::ReadSignatureBlock(opened.fd.Get(), PackageEnd(package), block, reason);
  if (report.state == qv::upgradeFile::SignatureBlockState::kDamaged) report.error = reason;
  if (report.state == qv::upgradeFile::SignatureBlockState::kPresent &&
      !qv::upgradeFile::DescribeSignatureBlock(block, report.signer, reason)) {
    report.error = reason;
  }
  if (!trust.empty()) {
    report.checked = true;
    std::string signer;
    report.verified = package.VerifySignature(trust, signer);
    if (report.verified) {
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

std::string SignatureJson(const SignatureReport& r) {
  using State = qv::upgradeFile::SignatureBlockState;
  const char* state = r.state == State::kAbsent ? "none" : r.state == State::kPresent ? "present" : "damaged";
  std::string out = "{\"state\":\"" + std::string(state) + "\"";
  out += ",\"signer\":" + (r.signer.empty() ? std::string("null") : JsonString(r.signer));
  out += ",\"checked\":" + std::string(r.checked ? "true" : "false");
  out += ",\"verified\":" + std::string(r.verified ? "true" : "false");
  out += ",\"error\":" + (r.error.empty() ? std::string("null") : JsonString(r.error)) + "}";
  return out;
}

int VerifyCommand(Args& args) {
  std::vector<std::string> positional;
  ReadingFlags flags;
  if (int rc = ParseReading(args, "verify", kVerifyHelp, true, true, 1, positional, flags);
      rc >= 0) {
    return rc;
  }
  OpenedPackage opened;
  if (int rc = OpenPackage("verify", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!flags.trust.empty()) package.EnableStrongDigests();
  const bool verified = Verify(opened, package, flags.json);
  std::vector<Warning> warnings;
  SignatureReport signature;
  if (verified) {
    warnings = DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
    signature = InspectSignature(opened, package, flags.trust);
  }
  const bool ok = verified && (!flags.device || warnings.empty()) && (!signature.checked || signature.verified);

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
  std::printf("%s\n", SignatureLine(signature).c_str());
  return kOk;
}

int InfoCommand(Args& args) {
  std::vector<std::string> positional;
  ReadingFlags flags;
  if (int rc = ParseReading(args, "info", kInfoHelp, true, false, 1, positional, flags); rc >= 0) {
    return rc;
  }
  OpenedPackage opened;
  if (int rc = OpenPackage("info", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(opened, package)) return kFailed;
  const std::vector<Warning> warnings =
      DeviceWarnings(BaseName(opened.path), opened.length, package.Files().size());
  const SignatureReport signature = InspectSignature(opened, package, "");
  if (flags.json) {
    PrintJson(opened, package, warnings, signature);
  } else {
    PrintInfo(opened, package);
    std::printf("%s\n", SignatureLine(signature).c_str());
    for (const Warning& w : warnings) {
      std::printf("device warning: [%s] %s\n", w.rule.c_str(), w.message.c_str());
    }
  }
  return kOk;
}

// Opens DEST for extract the way cp would: through links, into device
// nodes, an existing file overwritten in place; a directory, a dangling
// link and the package itself are refused before anything is written.
// Returns -1 when `out` is ready, otherwise the exit status after printing
// why. `created` tells whether the file was made here, `made` what it is.
int OpenDestination(const OpenedPackage& opened, const std::string& dest, UniqueFd& out,
                    bool& created, struct stat& made) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Failure(dest + ": is a directory; give the file to write");
  }
  created = false;
  out.Reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0755));
  if (out) {
    created = true;
  } else if (errno == EEXIST) {
    out.Reset(::open(dest.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!out && errno == ENOENT) {
      return Failure(dest + ": is a link to nothing; not writing through it");
    }
  }
  if (!out) {
    const int err = errno;
    return Failure(dest + ": cannot open for writing: " + std::strerror(err));
  }
  struct stat& outSt = made;
  struct stat pkgSt {};
  if (::fstat(out.Get(), &outSt) != 0 || ::fstat(opened.fd.Get(), &pkgSt) != 0) {
    const int err = errno;
    return Failure(dest + ": cannot examine: " + std::strerror(err));
  }
  if (outSt.st_dev == pkgSt.st_dev && outSt.st_ino == pkgSt.st_ino) {
    return Failure(dest + ": is the package itself");
  }
  // Only a regular file is cut to the new length; a device takes the bytes.
  if (S_ISREG(outSt.st_mode) && !created && ::ftruncate(out.Get(), 0) != 0) {
    const int err = errno;
    return Failure(dest + ": cannot truncate: " + std::strerror(err));
  }
  return -1;
}

int ExtractCommand(Args& args) {
  std::vector<std::string> positional;
  ReadingFlags flags;
  if (int rc = ParseReading(args, "extract", kExtractHelp, false, false, 3, positional, flags);
      rc >= 0) {
    return rc;
  }
  uint32_t index = 0;
  if (!ParseNumber(positional[1], 0xFFFFFFFFu, index)) {
    return UsageError("extract", "INDEX '" + positional[1] + "' is not a number");
  }
  OpenedPackage opened;
  if (int rc = OpenPackage("extract", positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(opened, package)) return kFailed;
  if (index >= package.Files().size()) {
    return Failure(opened.path + ": Invalid offset (entry " + std::to_string(index) +
                   "; the package has " + std::to_string(package.Files().size()) + " entries)");
  }

  const std::string& dest = positional[2];
  const bool toStdout = dest == "-";
  UniqueFd owned;
  bool created = false;
  struct stat made {};
  if (!toStdout) {
    if (int rc = OpenDestination(opened, dest, owned, created, made); rc >= 0) return rc;
  }
  const int out = toStdout ? STDOUT_FILENO : owned.Get();
  const std::string name = toStdout ? std::string("standard output") : dest;

  Progress progress(!gQuiet, "udpack: extracting entry " + std::to_string(index) + " to " + name,
                    package.Files()[index].FileSize(), Progress::Counter::kRead);
  bool ok = package.ExtractFileTo(index, out, name);
  progress.Finish(ok);
  std::string message = ok ? std::string() : ReaderText(opened, package.ErrorMessage());
  if (ok && !toStdout) {
    if (const int err = owned.Close(); err != 0) {
      ok = false;
      message = "Error writing extraction file " + dest + ": error: " + std::strerror(err);
    }
  }
  if (ok) return kOk;
  Failure(opened.path + ": " + message);
  if (created) {
    // Only the file made here is removed, and only while it is still that file.
    struct stat now {};
    if (::lstat(dest.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      ::unlink(dest.c_str());
    }
  } else if (!toStdout) {
    Failure(dest + ": incomplete: the copy stopped part-way");
  }
  return kFailed;
}

// Copies the first `length` bytes of `in` to `out`, both at offset 0.
bool CopyRange(int in, int out, uint64_t length, const std::string& inName, const std::string& outName,
               std::string& error) {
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
      std::memcmp(a.Information().HeaderMd5(), b.Information().HeaderMd5(), layout::kDigestSize) != 0) {
    return false;
  }
  for (size_t i = 0; i < a.Files().size(); ++i) {
    if (std::memcmp(a.Files()[i].Information().Md5(), b.Files()[i].Information().Md5(), layout::kDigestSize) != 0) {
      return false;
    }
  }
  return true;
}

int SignCommand(Args& args) {
  const std::string cmd = "sign";
  std::string cert, key, chain, output;
  std::vector<std::string> positional;
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!args.Done()) positional.push_back(args.Take());
      continue;
    }
    bool hasInline = false;
    auto [option, inlineValue] = Args::Split(args.Take(), hasInline);
    if (option == "--help" || option == "-h") {
      std::fputs(kSignHelp, stdout);
      return kOk;
    }
    if (option == "--quiet" || option == "--verbose") {
      (option == "--quiet" ? gQuiet : gVerbose) = true;
      continue;
    }
    std::string* target = option == "--cert"    ? &cert
                          : option == "--key"   ? &key
                          : option == "--chain" ? &chain
                          : (option == "-o" || option == "--output") ? &output
                                                                     : nullptr;
    if (target == nullptr) return UsageError(cmd, "unknown option " + option);
    if (!args.Value(hasInline, inlineValue, *target) || target->empty()) {
      return UsageError(cmd, option + " needs a value");
    }
  }
  if (cert.empty() || key.empty()) return UsageError(cmd, "--cert and --key are required");
  if (output.empty()) return UsageError(cmd, "-o OUT is required");
  if (positional.size() != 1) {
    return UsageError(cmd, positional.empty() ? "missing argument" : "too many arguments");
  }
  for (const std::string* input : {&cert, &key, &chain}) {
    std::string error;
    if (!input->empty() && !InputExists(*input, error)) return UsageError(cmd, error);
  }
  struct stat keySt {};
  if (::stat(key.c_str(), &keySt) == 0 && (keySt.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr, "udpack: warning: %s: the private key can be read by other users (chmod 600 it)\n",
                 key.c_str());
  }

  OpenedPackage opened;
  if (int rc = OpenPackage(cmd, positional[0], opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(opened, package)) return kFailed;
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
        if (!qv::upgradeFile::CreateSignatureBlock(fd, end, cert, key, chain, block, writeError)) return false;
        if (!qv::upgrader::utils::WriteAllAt(fd, block.data(), block.size(), end)) {
          writeError = output + ": cannot write: " + std::strerror(errno);
          return false;
        }
        signedLength = end + block.size();
        return true;
      },
      error);
  if (!written) return Failure(error);
  PrintWarnings(output, DeviceWarnings(BaseName(output), signedLength, package.Files().size()), false);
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
    if (option == "--version") {
      std::printf("udpack %s\n", QV_PROJECT_VERSION);
      return kOk;
    }
    if (option == "--verbose") {
      gVerbose = true;
      continue;
    }
    if (option == "--quiet") {
      gQuiet = true;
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
  if (command == "sign") return SignCommand(args);
  if (command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  return UsageError("", "unknown command " + command);
}
