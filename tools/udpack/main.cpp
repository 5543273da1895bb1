// udpack: creates, verifies, inspects and extracts upgrade packages on a
// workstation. This file is the dispatcher: the flags before the command,
// then one function per command (tools/udpack/commands.h). Verification is
// the device's own reader (UpgradeFile), so a package that passes here
// passes on the router. The reader's upgrade-log records never reach
// /tmp/upgrade_log: a log sink sends them to standard error with --verbose
// and drops them otherwise.
//
// A workstation tool must not damage the workstation, even run as root with
// an odd path: packages are read only when they are regular files (a FIFO
// would block the reader forever), `extract` writes where DEST points the
// way cp does (through a link, into a device node, to standard output for
// "-") and never replaces what stands there, and `create` replaces OUT only
// with a finished package (see WritePackageFile).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/option_table.h"
#include "tools/udpack/commands.h"
#include "tools/udpack/options.h"
#include "utils/upgrade_log.h"

namespace {

using namespace qv::udpack;

const char kMainHelp[] =
    "usage: udpack [--verbose] [--quiet] COMMAND [ARGS]\n"
    "       udpack --version\n"
    "\n"
    "Creates, verifies, inspects, compares and extracts upgrade packages.\n"
    "\n"
    "commands:\n";
// After the command list.
const char kMainOptions[] =
    "\n"
    "options:\n";
// After the option list.
const char kMainTail[] =
    "\n"
    "create and verify warn on standard error when the device would not run the\n"
    "package: its name does not begin with \"ud\", it is 20 MiB or smaller, or it\n"
    "lacks entries 3 and 4; and when its name is too long for the path buffer of\n"
    "devices whose installed upgrader predates this one.\n"
    "\n"
    "exit status: 0 success, 1 the operation failed, 2 bad command line\n";

constexpr size_t kCommandColumn = 35;
constexpr size_t kHelpColumn = 14;

struct Command {
  const char* name;
  const char* synopsis;  // its arguments, as the main help lists them
  const char* summary;
  int (*run)(const std::vector<std::string>& args, GlobalFlags& global);
};

// One row per command, in the order of the main help.
const Command kCommands[] = {
    {"create", "-o OUT [FIELDS] FILE...", "write a package holding FILE... as entries 0, 1, ...",
     CreateCommand},
    {"verify", "[--device] [--json] [--trust TRUST.pem] [--manifest SHA256SUMS] PKG...",
     "verify packages as the device does", VerifyCommand},
    {"info", "[--json] PKG", "verify, then show the header fields, entries and digests",
     InfoCommand},
    {"extract", "PKG INDEX DEST", "verify, then copy entry INDEX to DEST ('-': stdout)",
     ExtractCommand},
    {"extract", "[--force] PKG --all DIR", "verify, then write every entry and SHA256SUMS into DIR",
     ExtractCommand},
    {"diff", "A B", "compare two packages (exit 0 equal, 1 different)", DiffCommand},
    {"sign", "--cert CERT --key KEY [--passin SRC] [--chain CHAIN] -o OUT PKG",
     "write PKG to OUT with a signature block", SignCommand},
    {"sign", "--export-content OUT PKG", "write the bytes a signature block covers", SignCommand},
    {"attach", "--block BLOCK [--trust TRUST.pem] -o OUT PKG",
     "write PKG to OUT with a block made elsewhere", AttachCommand},
};

std::string MainHelp(const qv::tools::OptionTable& options) {
  std::string out = kMainHelp;
  for (const Command& c : kCommands) {
    out += qv::tools::HelpEntry(std::string(c.name) + " " + c.synopsis, c.summary, kCommandColumn);
  }
  return out + kMainOptions + options.Help(kHelpColumn) + kMainTail;
}

}  // namespace

int main(int argc, char** argv) {
  GlobalFlags global;
  // Installed before anything can reach the reader, so no record is ever
  // written to the device's upgrade log from a workstation.
  qv::upgrader::utils::SetUpgradeLogSink([&global](const std::string& text) {
    if (global.verbose) std::fprintf(stderr, "%s\n", text.c_str());
  });

  qv::tools::OptionTable table;
  table.Flag("--verbose", "show the reader's upgrade-log records on standard error", global.verbose)
      .Flag("--quiet", "no progress line (shown on a terminal for packages of 1 MiB or more)",
            global.quiet)
      .VersionRow("--version", "print udpack's version")
      .HelpRow("show this help; 'udpack COMMAND --help' shows a command's help");
  const std::string help = MainHelp(table);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const qv::tools::Walk walk = qv::tools::WalkOptions(table, args, true);
  switch (walk.outcome) {
    case qv::tools::ParseOutcome::kHelp:
      std::fputs(help.c_str(), stdout);
      return kOk;
    case qv::tools::ParseOutcome::kVersion:
      std::printf("udpack %s\n", QV_PROJECT_VERSION);
      return kOk;
    case qv::tools::ParseOutcome::kError:
      // Only flags come before the command: the error is an unknown option.
      return UsageError("", "unknown option " + walk.option);
    case qv::tools::ParseOutcome::kRun:
      break;
  }
  if (walk.stoppedAt >= args.size()) {
    std::fputs(help.c_str(), stderr);
    return kUsage;
  }
  const std::string& command = args[walk.stoppedAt];
  const std::vector<std::string> commandArgs(args.begin() + walk.stoppedAt + 1, args.end());
  for (const Command& c : kCommands) {
    if (command == c.name) return c.run(commandArgs, global);
  }
  if (command == "help") {
    std::fputs(help.c_str(), stdout);
    return kOk;
  }
  return UsageError("", "unknown command " + command);
}
