#pragma once
// The command-line walker of the workstation tools (udpack's commands,
// devsim run, devsim rehearse). A command lists its options once, as rows of
// a table; the same table walks the arguments and writes the options part
// of the command's --help (and its usage line where the help has no option
// list), so the help, and the man page and completion made from it, name
// exactly the options the command takes. A new option is one row:
//
//   table.Value("--image", "DIR", "copy DIR onto the flash", options.image);
//
// The rules, the same for every command:
//   "--name=VALUE" and "--name VALUE" both give a value; a value taken from
//     the next argument is taken whatever it looks like ("-o --x" makes
//     "--x" the output);
//   a flag given "=VALUE" is an unknown option ("--json=1");
//   "-h" and "--help" end the walk with kHelp, a version row with kVersion;
//   "--" ends the options: every later argument is an argument;
//   a lone "-" is an argument (standard output, for instance);
//   anything else that begins with "-" is an unknown option.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qv::tools {

// How a walk ended. Every parser of the tools answers with one of these.
enum class ParseOutcome { kRun, kHelp, kVersion, kError };

class OptionTable {
 public:
  // Checks and stores an option's value; false, with `error` the whole
  // message, refuses it.
  using Apply = std::function<bool(const std::string& value, std::string& error)>;

  // Where a row shows in the usage line that Usage() writes.
  enum class InUsage { kOptional, kRequired, kHidden };

  // NAMES are "--name" or "-n, --name"; the first is the one Usage() shows.
  // HELP is the row's text in the option list, lines separated by '\n'; an
  // empty HELP leaves the row out of the list (a command whose help
  // documents it elsewhere).
  OptionTable& Flag(std::string names, std::string help, bool& target,
                    InUsage usage = InUsage::kOptional);
  OptionTable& Flag(std::string names, std::string help, std::function<void()> apply,
                    InUsage usage = InUsage::kOptional);
  OptionTable& Value(std::string names, std::string placeholder, std::string help,
                     std::string& target, InUsage usage = InUsage::kOptional);
  OptionTable& Value(std::string names, std::string placeholder, std::string help, Apply apply,
                     InUsage usage = InUsage::kOptional);
  // Documents -h/--help (taken by every table) at this place of the list.
  OptionTable& HelpRow(std::string help);
  // An option that ends the walk with kVersion.
  OptionTable& VersionRow(std::string names, std::string help);

  // The option list: a HelpEntry per listed row, "NAMES PLACEHOLDER" then
  // its help.
  std::string Help(size_t column) const;
  // The rows as the usage line shows them: "[--json] --cert CERT.pem ...",
  // without a leading or trailing blank.
  std::string Usage() const;

  enum class Kind { kFlag, kValue, kHelp, kVersion };
  struct Row {
    Kind kind = Kind::kFlag;
    std::vector<std::string> names;
    std::string placeholder;
    std::string help;
    InUsage usage = InUsage::kOptional;
    std::function<void()> set;  // kFlag
    Apply apply;                // kValue
  };
  // The row called `name`, or nullptr; -h and --help always have one.
  const Row* Find(const std::string& name) const;

 private:
  OptionTable& Add(Row row, const std::string& names);
  std::vector<Row> rows_;
};

// One entry of a help list: "  LEFT" padded to `column` with two blanks at
// least (or alone on its line when longer), then `text`, each further line of it indented to
// `column`. Option lists are made of these, and so can a list of commands.
std::string HelpEntry(const std::string& left, const std::string& text, size_t column);

// What went wrong in a walk that ended with kError.
enum class OptionError { kNone, kUnknown, kNoValue, kBadValue };

struct Walk {
  ParseOutcome outcome = ParseOutcome::kRun;
  // The arguments that are not options, in order, those after "--" included.
  std::vector<std::string> arguments;
  // How many of `arguments` came before "--"; all of them when there was none.
  size_t beforeDoubleDash = 0;
  bool sawDoubleDash = false;
  // With `stopAtArgument`: the index in `args` of the first argument that is
  // not an option (args.size() when there is none); it is not taken.
  size_t stoppedAt = 0;
  // With kError: the kind, the option as it was given ("--json=1" for a flag
  // given a value), and for kBadValue the message of the row's Apply.
  OptionError error = OptionError::kNone;
  std::string option;
  std::string message;
};

// Walks `args` with `table` under the rules above. With `stopAtArgument`
// the walk stops at the first argument (a command's name).
Walk WalkOptions(const OptionTable& table, const std::vector<std::string>& args,
                 bool stopAtArgument = false);

}  // namespace qv::tools
