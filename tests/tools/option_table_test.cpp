// The tools' option walker: one set of rules for every command, and the
// option list and usage line written from the same table.
#include "tools/common/option_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qv::tools;

// Where the table's rows store what they parse; a field keeps its default when its option was not
// given.
struct Parsed {
  bool flag = false;
  std::string out;
  std::string number;
};

// The rows hold on to p (the digit check by reference), so p has to outlive the returned table and
// every walk over it.
OptionTable Table(Parsed& p) {
  OptionTable table;
  table.Flag("--flag", "a flag", p.flag)
      .Value("-o, --out", "OUT", "where", p.out)
      .Value("--number", "N", "a digit",
             [&p](const std::string& value, std::string& error) {
               // Returning false makes the walk end with kBadValue and pass on this message;
               // p.number is then left as it was. "7" passes, while "12" fails on its length and
               // "x" on its character.
               if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
                 error = "--number: '" + value + "' is not a digit";
                 return false;
               }
               p.number = value;
               return true;
             })
      .VersionRow("--version", "the version");
  return table;
}

// Each row runs the walker over one command line and compares the outcome, the error and the
// stored values. Rows that stop early also show that options before the stop have taken effect, as
// with "--flag --help".
TEST(OptionTable, OneSetOfRulesForEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::vector<std::string> arguments;
    bool flag;
    std::string out;
    OptionError error;
    std::string option;  // as the error names it
  };
  const Case cases[] = {
      {{"--out=a", "x"}, ParseOutcome::kRun, {"x"}, false, "a", OptionError::kNone, ""},
      {{"x", "--out", "a"}, ParseOutcome::kRun, {"x"}, false, "a", OptionError::kNone, ""},
      {{"--out="}, ParseOutcome::kRun, {}, false, "", OptionError::kNone, ""},
      // A value from the next argument is taken whatever it looks like.
      {{"-o", "--flag"}, ParseOutcome::kRun, {}, false, "--flag", OptionError::kNone, ""},
      {{"--out=a=b"}, ParseOutcome::kRun, {}, false, "a=b", OptionError::kNone, ""},
      // "--" ends the options; a lone "-" is an argument.
      {{"--flag", "--", "--out", "-h"},
       ParseOutcome::kRun,
       {"--out", "-h"},
       true,
       "",
       OptionError::kNone,
       ""},
      {{"-", "--flag"}, ParseOutcome::kRun, {"-"}, true, "", OptionError::kNone, ""},
      {{"-h", "--nope"}, ParseOutcome::kHelp, {}, false, "", OptionError::kNone, ""},
      {{"--flag", "--help"}, ParseOutcome::kHelp, {}, true, "", OptionError::kNone, ""},
      {{"--version"}, ParseOutcome::kVersion, {}, false, "", OptionError::kNone, ""},
      {{"--nope"}, ParseOutcome::kError, {}, false, "", OptionError::kUnknown, "--nope"},
      {{"--nope=1"}, ParseOutcome::kError, {}, false, "", OptionError::kUnknown, "--nope=1"},
      // A flag takes no value; a short option no "=VALUE".
      {{"--flag=1"}, ParseOutcome::kError, {}, false, "", OptionError::kUnknown, "--flag=1"},
      {{"--help=1"}, ParseOutcome::kError, {}, false, "", OptionError::kUnknown, "--help=1"},
      {{"-o=a"}, ParseOutcome::kError, {}, false, "", OptionError::kUnknown, "-o=a"},
      {{"x", "--out"}, ParseOutcome::kError, {"x"}, false, "", OptionError::kNoValue, "--out"},
      {{"--number", "12"}, ParseOutcome::kError, {}, false, "", OptionError::kBadValue, "--number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh for each row, so a value stored by one command line cannot satisfy the next.
    Parsed p;
    const OptionTable table = Table(p);
    const Walk walk = WalkOptions(table, c.args);
    EXPECT_EQ(walk.outcome, c.outcome);
    EXPECT_EQ(walk.error, c.error);
    EXPECT_EQ(walk.option, c.option);
    // The positional arguments are compared for complete walks alone; the list in an error row
    // such as "x --out" is not looked at.
    if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(walk.arguments, c.arguments);
    }
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.out, c.out);
  }
}

TEST(OptionTable, ValueCheckGivesItsMessageAndWalkTellsWhereArgumentsWere) {
  Parsed p;
  const OptionTable table = Table(p);
  // The "=" form goes through the same check as a value in its own argument.
  Walk walk = WalkOptions(table, {"--number=x"});
  EXPECT_EQ(walk.error, OptionError::kBadValue);
  EXPECT_EQ(walk.message, "--number: 'x' is not a digit");

  walk = WalkOptions(table, {"a", "--number", "7", "--", "b", "c"});
  EXPECT_EQ(walk.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.number, "7");
  EXPECT_TRUE(walk.sawDoubleDash);
  // Counts the arguments ahead of "--": here just "a", although three are collected in total.
  EXPECT_EQ(walk.beforeDoubleDash, 1u);
  EXPECT_EQ(walk.arguments, (std::vector<std::string>{"a", "b", "c"}));

  // A tool's own options, before its command's name.
  Parsed q;
  // With true the walk stops at the first word that is no option. "create" has index 1, so the
  // "--out" after it, which lacks its value, raises no error.
  walk = WalkOptions(Table(q), {"--flag", "create", "--out"}, true);
  EXPECT_EQ(walk.outcome, ParseOutcome::kRun);
  EXPECT_TRUE(q.flag);
  EXPECT_EQ(walk.stoppedAt, 1u);
  EXPECT_TRUE(walk.arguments.empty());
  // Without such a word stoppedAt is the number of arguments, here 1.
  EXPECT_EQ(WalkOptions(Table(q), {"--flag"}, true).stoppedAt, 1u);
}

// Covers the layout of both texts: rows with an empty description stay out of the list, and
// kHidden keeps a row out of the usage line.
TEST(OptionTable, HelpAndUsageAreWrittenFromTheRows) {
  bool flag = false;
  std::string value;
  using Usage = OptionTable::InUsage;
  OptionTable table;
  table.Flag("--json", "one object", flag)
      .Value("-o, --output", "OUT", "the file\nto write", value, Usage::kRequired)
      .Value("--a-rather-long-option", "VALUE", "on its own line", value)
      .Flag("--seventeen-chars", "one blank short: on its own line too", flag)
      .Flag("--quiet", "", flag, Usage::kHidden)
      .Flag("--unlisted", "", flag)
      .HelpRow("this help");
  // Descriptions start at column 20 and need two blanks before them. "-o, --output OUT" ends at 2
  // + 16 = 18 and just fits; "--seventeen-chars" ends at 2 + 17 = 19, so its description moves to
  // the next line.
  EXPECT_EQ(table.Help(20),
            "  --json            one object\n"
            "  -o, --output OUT  the file\n"
            "                    to write\n"
            "  --a-rather-long-option VALUE\n"
            "                    on its own line\n"
            "  --seventeen-chars\n"
            "                    one blank short: on its own line too\n"
            "  --help            this help\n");
  // A required option loses its brackets and shows its short name. "--unlisted" appears here
  // although the list leaves it out.
  EXPECT_EQ(table.Usage(),
            "[--json] -o OUT [--a-rather-long-option VALUE] [--seventeen-chars] [--unlisted]");
  // Every row of the list is one the walk takes.
  EXPECT_NE(table.Find("--output"), nullptr);
  EXPECT_NE(table.Find("--help"), nullptr);
  EXPECT_EQ(table.Find("--nope"), nullptr);
}

}  // namespace
