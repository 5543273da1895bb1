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

#include "tools/udpack/commands.h"
#include "tools/udpack/options.h"
#include "utils/upgrade_log.h"

namespace {

using namespace qv::udpack;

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

struct Command {
  const char* name;
  int (*run)(Args& args, GlobalFlags& global);
};

const Command kCommands[] = {
    {"create", CreateCommand},    // create.cpp
    {"verify", VerifyCommand},    // inspect.cpp
    {"info", InfoCommand},        // inspect.cpp
    {"extract", ExtractCommand},  // extract.cpp
    {"sign", SignCommand},        // sign.cpp
};

}  // namespace

int main(int argc, char** argv) {
  GlobalFlags global;
  // Installed before anything can reach the reader, so no record is ever
  // written to the device's upgrade log from a workstation.
  qv::upgrader::utils::SetUpgradeLogSink([&global](const std::string& text) {
    if (global.verbose) std::fprintf(stderr, "%s\n", text.c_str());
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
      global.verbose = true;
      continue;
    }
    if (option == "--quiet") {
      global.quiet = true;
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
  for (const Command& c : kCommands) {
    if (command == c.name) return c.run(args, global);
  }
  if (command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  return UsageError("", "unknown command " + command);
}
