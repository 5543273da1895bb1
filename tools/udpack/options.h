#pragma once
// What every udpack command shares on its command line: the exit statuses,
// the flags accepted before and after the command's name, the two kinds of
// error message, and the walker over a command's arguments.
//
// Exit status: 0 success; 1 the operation failed (a package that does not
// verify, a file that cannot be read or written, sizes past the format's
// 32-bit limits, with --device a rule of the device broken); 2 the command
// line cannot be carried out (unknown option, bad or missing value, a
// missing or non-regular input file, a text longer than its field).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// Command-line walker shared by the commands: options with a value take it
// from "--name=VALUE" or from the next argument; "--" ends the options.
class Args {
 public:
  Args(int argc, char** argv, int first) : argv_(argv + first, argv + argc) {}

  bool Done() const { return next_ >= argv_.size(); }
  // True when the current argument is an option (and options have not ended).
  // A lone "-" is an argument (standard output for extract).
  bool AtOption();
  std::string Take() { return argv_[next_++]; }
  // Splits "--name=value" into name and value.
  static std::pair<std::string, std::string> Split(const std::string& option, bool& hasValue);
  // The value of an option: the inline one, or the next argument.
  bool Value(bool hasInline, std::string& inlineValue, std::string& value);

 private:
  std::vector<std::string> argv_;
  size_t next_ = 0;
  bool endOfOptions_ = false;
};

// The options of the commands that read a package (info, verify, extract).
struct ReadingFlags {
  bool json = false;
  bool device = false;
  std::string trust;  // verify --trust
};

// Walks a reading command's arguments: fills `positional` (which must come
// to `wanted` arguments) and the flags the command allows, prints `help` and
// exits for --help. Returns -1 to go on, else the exit status.
int ParseReading(Args& args, GlobalFlags& global, const std::string& cmd, const char* help,
                 bool allowJson, bool allowDevice, size_t wanted,
                 std::vector<std::string>& positional, ReadingFlags& flags);

}  // namespace qv::udpack
