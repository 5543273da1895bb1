#pragma once
// Command line of devsim.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/option_table.h"
#include "tools/devsim/exit_status.h"

namespace qv::devsim {

// Block size of the flash file system: free space is exact to this many
// bytes. The smallest ext4 block keeps the figure as fine as possible.
inline constexpr uint64_t kFlashBlockSize = 1024;
inline constexpr uint64_t kDefaultFlashSize = 256ULL * 1024 * 1024;

using KeyValue = std::pair<std::string, std::string>;

struct Options {
  std::vector<std::string> command;
  std::string image;     // --image DIR
  std::string state;     // --state DIR
  std::string bootFrom;  // --boot-from DIR
  std::string report;    // --report FILE
  std::string toolsDir;  // --tools-dir DIR
  std::string workDir;   // --work-dir DIR
  bool haveKernel = false;
  std::string kernel;  // --kernel TEXT
  uint64_t flashSize = kDefaultFlashSize;
  bool haveFree = false;
  uint64_t freeBytes = 0;
  std::vector<KeyValue> sysfs;     // --sysfs PATH=VALUE
  std::vector<KeyValue> devFiles;  // --dev-file PATH=HOSTFILE
  std::vector<KeyValue> puts;      // --put PATH=HOSTFILE
  std::vector<KeyValue> env;       // --env NAME=VALUE
  std::vector<KeyValue> fails;     // --fail TOOL=STATUS
  std::vector<std::string> binds;  // --bind DIR
  std::vector<std::string> daemons;
  bool busybox = false;
  bool fastReset = false;
  bool havePowerCut = false;
  uint64_t powerCutRecords = 0;
  unsigned timeoutSeconds = 0;
  bool serviceManager = true;
  bool keepWork = false;
  bool force = false;  // --force: --state may replace a kept flash
  bool verbose = false;
};

using qv::tools::ParseOutcome;

// Parses argv (argv[0] is the program). kRun fills `options`; kError sets
// `error` to a one-line reason; kHelp asks for the usage text, kVersion for
// the version.
[[nodiscard]] ParseOutcome ParseCommandLine(int argc, char** argv, Options& options,
                                            std::string& error);

// The text printed by --help.
std::string UsageText();

// Walks `args`, the arguments of "devsim VERB ..." after the verb, with
// `table`. On kError `error` is the one-line reason, pointing at `help`
// ("devsim rehearse --help") for an unknown option.
[[nodiscard]] ParseOutcome WalkVerbOptions(const qv::tools::OptionTable& table,
                                           const std::vector<std::string>& args,
                                           const std::string& help, qv::tools::Walk& walk,
                                           std::string& error);

// The 28 daemons that the upgrade driver stops by name; --daemons starts a
// fake of each.
const std::vector<std::string>& KillTargetDaemons();

// The longest --timeout.
inline constexpr uint64_t kMaxTimeoutSeconds = 86400;

// Option appliers shared by devsim run and devsim rehearse: KEY=VALUE for
// `option` appended to `list` (with `devicePath` KEY must be an absolute
// path in the device), and a number of seconds up to kMaxTimeoutSeconds.
qv::tools::OptionTable::Apply KeyValueInto(const std::string& option, std::vector<KeyValue>& list,
                                           bool devicePath);
qv::tools::OptionTable::Apply SecondsInto(const std::string& option, unsigned& seconds);

// Parses a byte count: decimal digits, optionally followed by K, M or G
// (binary multiples). Returns false for anything else or on overflow.
[[nodiscard]] bool ParseByteCount(const std::string& text, uint64_t& value);

}  // namespace qv::devsim
