/*
 * Holds the command-line helpers the commands share. WalkCommand runs the option walk and
 * CheckArgumentCount then checks what is left; both return -1 to go on, which no exit status uses,
 * and otherwise the status to exit with. Bad command lines end in UsageError and failed operations
 * in Failure, so the message and the status stay paired.
 */
#include "tools/udpack/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/parse_number.h"

namespace qv::udpack {

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "udpack%s%s: %s (see 'udpack%s%s --help')\n", command.empty() ? "" : " ",
               command.c_str(), message.c_str(), command.empty() ? "" : " ", command.c_str());
  return kUsage;
}

int Failure(const std::string& message) {
  std::fprintf(stderr, "udpack: %s\n", message.c_str());
  return kFailed;
}

// `value` is left alone on failure. The cast loses nothing, because a number accepted here is at
// most `max`, which fits 32 bits.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value) {
  uint64_t number = 0;
  if (!qv::tools::ParseUnsignedNumber(text, max, number)) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool SplitIndexed(const std::string& text, uint32_t& index, std::string& rest) {
  // The first "=" splits, so the rest may hold more of them: "3=a=b" gives index 3 and "a=b".
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  if (!ParseNumber(text.substr(0, eq), 0xFFFFFFFFu, index)) return false;
  rest = text.substr(eq + 1);
  return true;
}

bool InputExists(const std::string& path, std::string& error) {
  struct stat st {};
  // stat follows links, so a dangling link is reported as missing. Nothing is opened, so a FIFO
  // cannot block here.
  if (::stat(path.c_str(), &st) == 0) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

// "dir/a.ud" gives "a.ud"; a path that ends in a slash gives an empty string.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int WalkCommand(const std::string& cmd, const qv::tools::OptionTable& table,
                const std::vector<std::string>& args, const std::string& help,
                qv::tools::Walk& walk) {
  using qv::tools::OptionError;
  using qv::tools::ParseOutcome;
  walk = qv::tools::WalkOptions(table, args);
  switch (walk.outcome) {
    case ParseOutcome::kRun:
      return -1;
    case ParseOutcome::kHelp:
    case ParseOutcome::kVersion:
      std::fputs(help.c_str(), stdout);
      return kOk;
    case ParseOutcome::kError:
      break;
  }
  if (walk.error == OptionError::kUnknown) return UsageError(cmd, "unknown option " + walk.option);
  if (walk.error == OptionError::kNoValue) {
    return UsageError(cmd, "option " + walk.option + " needs a value");
  }
  return UsageError(cmd, walk.message);
}

int CheckArgumentCount(const std::string& cmd, const qv::tools::Walk& walk, size_t wanted) {
  const size_t given = walk.arguments.size();
  if (given == wanted) return -1;
  return UsageError(cmd, given < wanted ? "missing argument" : "too many arguments");
}

// The returned function keeps a reference to `target`, which must outlive the table that holds it;
// `option` is copied.
qv::tools::OptionTable::Apply NonEmpty(const std::string& option, std::string& target) {
  return [option, &target](const std::string& value, std::string& error) {
    if (value.empty()) {
      error = "option " + option + " needs a value";
      return false;
    }
    target = value;
    return true;
  };
}

}  // namespace qv::udpack
