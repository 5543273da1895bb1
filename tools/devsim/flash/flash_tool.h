#pragma once
// What the device's flash tools (mtd_debug, nanddump, nandwrite,
// flash_erase) share around their own work: the argument walk, the usage and
// error output, reading numbers, opening the partition, and the start of
// every run (the invocation is recorded in the simulated device's report,
// and a failure the test configured for the tool is honoured: the tool then
// exits with that status and touches nothing; flash_tool_main.cpp).
//
// The walk is getopt_long's, because the real tools are getopt_long
// programs and a command line that works on the router must work here, and
// one that fails there must fail here: short options
// cluster ("-qf FILE", "-s2048"), a long option takes "--name=VALUE" or
// "--name VALUE" and may be shortened to a unique prefix, options and
// operands mix in any order, "--" ends the options, and an unknown option or
// a missing value gets getopt's own message followed by the tool's usage
// error.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_image.h"

namespace qv::devsim::flash {

enum class ToolId { kMtdDebug, kNanddump, kNandwrite, kFlashErase };

class FlashTool {
 public:
  // The tool's name, usage text and ways of reporting, which differ between
  // the real tools:
  //  - a usage error: nanddump, nandwrite and mtd_debug write the usage to
  //    standard error and exit with 1; flash_erase names each fault as
  //    "flash_erase: error!: ...", ends with "Try `--help' for more
  //    information" and exits with 255;
  //  - a failure of the work: nanddump and mtd_debug say the reason alone
  //    and exit with 1, nandwrite and flash_erase say "NAME: error!: reason"
  //    and exit with 255 (Fail);
  //  - a fatal error of the library they share: "NAME: error!: reason", 255
  //    (Die), with "error N (text)" under it when a system call failed.
  explicit FlashTool(ToolId id);

  const char* name() const { return name_; }

  // The options the walk takes, each by its letter (0: long name only)
  // and/or its long name (nullptr: letter only). -h and --help are taken by
  // every tool that walks its options.
  //
  // A flag sets `*target` to `value` (no target: accepted and ignored).
  FlashTool& Flag(char letter, const char* longName, bool* target = nullptr, bool value = true);
  // A value option stores its text.
  FlashTool& Text(char letter, const char* longName, std::string& target);
  // A value option holding a number, read as strtoll reads one (decimal,
  // 0x hexadecimal or 0 octal, nothing after it); a bad one is a usage
  // error after "NAME: error!: strtoll: unable to parse the number 'TEXT'".
  FlashTool& Number(char letter, const char* longName, uint64_t& target);

  // Walks main's arguments. True with the operands when there are `least`
  // to `most` of them; otherwise false, with status() 0 after -h/--help
  // (the usage on standard output) and the usage error's status otherwise.
  // For flash_erase an unknown option is only noted (Complain) and the walk
  // goes on, as the real tool does: the caller checks its operands, then
  // ends with UsageError() when misused().
  bool Walk(int argc, char** argv, size_t least, size_t most, std::vector<std::string>& operands);

  // Reads `text` as the C library's `parser` (strtoul, strtoull, ...) with
  // base 0 reads a whole number; otherwise complains "PARSER: unable to
  // parse the number 'TEXT'" and returns false.
  bool ParseNumberText(const std::string& text, const char* parser, uint64_t& value);
  // Opens the partition and reads its geometry; a failure is reported the
  // tool's way.
  bool Open(const std::string& device, bool writable, FlashImage& image);

  // Reports `reason` as a failure of the work; returns the failure status.
  int Fail(const std::string& reason);
  // "NAME: error!: reason"; returns 255.
  int Die(const std::string& reason);
  // As Die, with "error ERR (strerror's text)" under the reason.
  int DieErrno(const std::string& reason, int err);
  // "NAME: error!: reason", noted as a usage error (flash_erase's way).
  void Complain(const std::string& reason);
  bool misused() const { return misused_; }
  // The usage error: the usage on standard error and 1, or for flash_erase
  // "Try `--help'..." and 255.
  int UsageError();
  // The usage on standard output; returns 0.
  int Help();

  // The exit status of the last failure, usage error or help.
  int status() const { return status_; }

 private:
  enum class Kind { kFlag, kText, kNumber };
  struct Option {
    char letter;
    const char* longName;
    Kind kind;
    bool* flag;
    bool flagValue;
    std::string* text;
    uint64_t* number;
  };

  // What getopt_long answers for options_[index].
  int AnswerOf(size_t index) const;

  ToolId id_;
  const char* name_;
  const char* usage_;
  bool failsAsError_;  // Fail says "NAME: error!: " and exits with 255
  bool triesHelp_;     // a usage error ends with "Try `--help'..."
  int status_ = 0;
  bool misused_ = false;
  std::vector<Option> options_;
};

// Each tool program defines these two: which tool it is, and its own work
// given main's arguments (it returns the exit status). The shared main()
// records the invocation and honours a configured failure before RunTool.
extern const ToolId kThisTool;
int RunTool(FlashTool& tool, int argc, char** argv);

}  // namespace qv::devsim::flash
