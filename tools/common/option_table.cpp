/*
 * Holds a command line's options as rows, from which the parser, the help text and the usage line
 * are all derived. The adding calls each build a row and pass it through Add, returning the table
 * so that they can be chained. WalkOptions then looks each option up with Find and runs the row's
 * stored action, which writes straight into the caller's variables. Those variables must therefore
 * outlive the walk.
 */
#include "tools/common/option_table.h"

#include <utility>

namespace qv::tools {

namespace {

// "-o, --output" -> {"-o", "--output"}.
std::vector<std::string> SplitNames(const std::string& names) {
  // The separator is exactly a comma and one blank; "-o,--output" would stay a single name. For
  // the last name comma is npos, and substr cuts the oversized length at the end of the text.
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = names.find(", ", start);
    out.push_back(names.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 2;
  }
}

std::string JoinedNames(const OptionTable::Row& row) {
  std::string out;
  for (const std::string& name : row.names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

OptionTable& OptionTable::Add(Row row, const std::string& names) {
  row.names = SplitNames(names);
  rows_.push_back(std::move(row));
  return *this;
}

// The option can only turn the target on, so the caller sets its starting value.
OptionTable& OptionTable::Flag(std::string names, std::string help, bool& target, InUsage usage) {
  return Flag(
      std::move(names), std::move(help), [&target] { target = true; }, usage);
}

OptionTable& OptionTable::Flag(std::string names, std::string help, std::function<void()> apply,
                               InUsage usage) {
  Row row;
  row.kind = Kind::kFlag;
  row.help = std::move(help);
  row.usage = usage;
  row.set = std::move(apply);
  return Add(std::move(row), names);
}

// Takes any text, even an empty one, and a repeated option overwrites the earlier value.
OptionTable& OptionTable::Value(std::string names, std::string placeholder, std::string help,
                                std::string& target, InUsage usage) {
  return Value(
      std::move(names), std::move(placeholder), std::move(help),
      [&target](const std::string& value, std::string&) {
        target = value;
        return true;
      },
      usage);
}

// The callback refuses a value by returning false, and may explain why in its second parameter,
// which WalkOptions passes as the walk's message.
OptionTable& OptionTable::Value(std::string names, std::string placeholder, std::string help,
                                Apply apply, InUsage usage) {
  Row row;
  row.kind = Kind::kValue;
  row.placeholder = std::move(placeholder);
  row.help = std::move(help);
  row.usage = usage;
  row.apply = std::move(apply);
  return Add(std::move(row), names);
}

// Only adds the help text: Find answers -h and --help even in a table without this row.
OptionTable& OptionTable::HelpRow(std::string help) {
  Row row;
  row.kind = Kind::kHelp;
  row.help = std::move(help);
  row.usage = InUsage::kHidden;
  return Add(std::move(row), "--help");
}

OptionTable& OptionTable::VersionRow(std::string names, std::string help) {
  Row row;
  row.kind = Kind::kVersion;
  row.help = std::move(help);
  row.usage = InUsage::kHidden;
  return Add(std::move(row), names);
}

const OptionTable::Row* OptionTable::Find(const std::string& name) const {
  if (name == "-h" || name == "--help") {
    // Static, so the pointer handed out stays valid after the call.
    static const Row kHelp = [] {
      Row row;
      row.kind = Kind::kHelp;
      row.names = {"-h", "--help"};
      return row;
    }();
    return &kHelp;
  }
  // If two rows share a name, the one added first wins.
  for (const Row& row : rows_) {
    for (const std::string& n : row.names) {
      if (n == name) return &row;
    }
  }
  return nullptr;
}

// With column 24, "-o, --output FILE" takes 19 characters with its indent and gets 5 blanks. With
// column 20 there is no room for two blanks, so the text starts on the next line.
std::string HelpEntry(const std::string& left, const std::string& text, size_t column) {
  const std::string line = "  " + left;
  // Two blanks at least between the two, as help2man reads an option's text
  // (one would run them together on the manual page).
  std::string out = line.size() + 2 > column ? line + "\n" + std::string(column, ' ')
                                             : line + std::string(column - line.size(), ' ');
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out += text.substr(start, end - start) + "\n";
    if (end == std::string::npos) return out;
    start = end + 1;
    out += std::string(column, ' ');
  }
}

std::string OptionTable::Help(size_t column) const {
  std::string out;
  for (const Row& row : rows_) {
    // A row with no help text is left out here but is still parsed.
    if (row.help.empty()) continue;
    const std::string left =
        JoinedNames(row) + (row.placeholder.empty() ? "" : " " + row.placeholder);
    out += HelpEntry(left, row.help, column);
  }
  return out;
}

std::string OptionTable::Usage() const {
  std::string out;
  for (const Row& row : rows_) {
    if (row.usage == InUsage::kHidden || row.kind == Kind::kHelp || row.kind == Kind::kVersion) {
      continue;
    }
    // Only the first name is shown: an optional "-o, --output" taking FILE becomes "[-o FILE]".
    std::string piece = row.names.front();
    if (!row.placeholder.empty()) piece += " " + row.placeholder;
    if (row.usage == InUsage::kOptional) piece = "[" + piece + "]";
    out += (out.empty() ? "" : " ") + piece;
  }
  return out;
}

// Actions run as the words are met, so options ahead of an error or a help request have already
// taken effect.
Walk WalkOptions(const OptionTable& table, const std::vector<std::string>& args,
                 bool stopAtArgument) {
  Walk walk;
  auto fail = [&walk](OptionError error, const std::string& option) {
    walk.outcome = ParseOutcome::kError;
    walk.error = error;
    walk.option = option;
    return walk;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is a separator; a second one is an ordinary argument.
    if (!walk.sawDoubleDash && arg == "--") {
      walk.sawDoubleDash = true;
      walk.beforeDoubleDash = walk.arguments.size();
      continue;
    }
    // A lone "-" and an empty word count as arguments.
    if (walk.sawDoubleDash || arg.size() < 2 || arg[0] != '-') {
      if (stopAtArgument) {
        walk.stoppedAt = i;
        return walk;
      }
      walk.arguments.push_back(arg);
      continue;
    }
    // Only a long option carries its value after '='.
    const size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const bool hasInline = eq != std::string::npos;
    const std::string name = hasInline ? arg.substr(0, eq) : arg;
    const OptionTable::Row* row = table.Find(name);
    // A flag given a value, as in "--name=1", is reported as unknown with the whole word.
    if (row == nullptr || (hasInline && row->kind != OptionTable::Kind::kValue)) {
      return fail(OptionError::kUnknown, arg);
    }
    switch (row->kind) {
      case OptionTable::Kind::kHelp:
        walk.outcome = ParseOutcome::kHelp;
        return walk;
      case OptionTable::Kind::kVersion:
        walk.outcome = ParseOutcome::kVersion;
        return walk;
      case OptionTable::Kind::kFlag:
        row->set();
        break;
      case OptionTable::Kind::kValue: {
        std::string value;
        if (hasInline) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // The next word is taken whatever it looks like, even "--" or another option.
          value = args[++i];
        } else {
          return fail(OptionError::kNoValue, name);
        }
        if (!row->apply(value, walk.message)) return fail(OptionError::kBadValue, name);
        break;
      }
    }
  }
  walk.stoppedAt = args.size();
  // Without a "--", all arguments count as standing before it.
  if (!walk.sawDoubleDash) walk.beforeDoubleDash = walk.arguments.size();
  return walk;
}

}  // namespace qv::tools
