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
// a missing value gets getopt's own message followed by the usage.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/flash/flash_image.h"

namespace qv::devsim::flash {

enum class ToolId { kMtdDebug, kNanddump, kNandwrite, kFlashErase };

class FlashTool {
 public:
  // The tool's name, usage text and way of reporting a failure: "NAME:
  // PREFIXreason" on standard error and an exit status, which differ between
  // the real tools (nanddump and mtd_debug say the reason alone and exit
  // with 1; nandwrite and flash_erase put "error!: " before it and exit with
  // 255). A usage error writes the usage to standard error and exits with 1.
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
  // A value option holding a number; a bad one fails with "bad WHAT \"TEXT\"".
  FlashTool& Number(char letter, const char* longName, const char* what, uint64_t& target);

  // Walks main's arguments. True with the operands when there are `least`
  // to `most` of them; otherwise false, with status() 0 after -h/--help
  // (the usage on standard output), 1 after a usage error, the failure
  // status after a bad number.
  bool Walk(int argc, char** argv, size_t least, size_t most, std::vector<std::string>& operands);

  // Parses an operand as Number() does.
  bool ParseOperand(const std::string& text, const char* what, uint64_t& value);
  // Opens the partition and reads its geometry; a failure is reported.
  bool Open(const std::string& device, bool writable, FlashImage& image);

  // Reports `reason` as a failure; returns the failure status.
  int Fail(const std::string& reason);
  // The usage on standard error; returns 1.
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
    const char* what;
  };

  // What getopt_long answers for options_[index].
  int AnswerOf(size_t index) const;

  const char* name_;
  const char* usage_;
  const char* errorPrefix_;
  int failStatus_;
  int status_ = 0;
  std::vector<Option> options_;
};

// Each tool program defines these two: which tool it is, and its own work
// given main's arguments (it returns the exit status). The shared main()
// records the invocation and honours a configured failure before RunTool.
extern const ToolId kThisTool;
int RunTool(FlashTool& tool, int argc, char** argv);

}  // namespace qv::devsim::flash
