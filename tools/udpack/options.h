#pragma once
// What every udpack command shares on its command line: the exit statuses,
// the flags accepted before and after the command's name, the two kinds of
// error message, and the walk over a command's arguments.
//
// Exit status: 0 success; 1 the operation failed (a package that does not
// verify, a file that cannot be read or written, sizes past the format's
// 32-bit limits, with --device a rule of the device broken); 2 the command
// line cannot be carried out (unknown option, bad or missing value, a
// missing or non-regular input file, a text longer than its field).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/option_table.h"

namespace qv::udpack {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The flags every command takes: --verbose sends the reader's upgrade-log
// records to standard error, --quiet drops the progress line.
struct GlobalFlags {
  bool verbose = false;
  bool quiet = false;
};

// Prints "udpack COMMAND: MESSAGE (see 'udpack COMMAND --help')" and returns
// kUsage; an empty `command` is the tool itself.
int UsageError(const std::string& command, const std::string& message);
// Prints "udpack: MESSAGE" and returns kFailed.
int Failure(const std::string& message);

// A number of at most `max`, decimal or 0x-hexadecimal.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value);
// Parses INDEX=REST for the per-entry options.
bool SplitIndexed(const std::string& text, uint32_t& index, std::string& rest);
// True when `path` names something; otherwise `error` is "PATH: REASON".
bool InputExists(const std::string& path, std::string& error);
std::string BaseName(const std::string& path);

// Walks a command's arguments (those after its name) with `table`, under the
// rules of tools/common/option_table.h. Returns -1 to go on with
// `walk.arguments`; otherwise the exit status, after printing `help` for
// --help or the reason for a bad option ("udpack CMD: unknown option X").
int WalkCommand(const std::string& cmd, const qv::tools::OptionTable& table,
                const std::vector<std::string>& args, const std::string& help,
                qv::tools::Walk& walk);

// Returns -1 when the command got `wanted` arguments, otherwise the exit
// status after saying which way it is off.
int CheckArgumentCount(const std::string& cmd, const qv::tools::Walk& walk, size_t wanted);

// A value that must not be empty ("--cert="): stores it in `target`.
qv::tools::OptionTable::Apply NonEmpty(const std::string& option, std::string& target);

}  // namespace qv::udpack
