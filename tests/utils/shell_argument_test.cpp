// Paths are put into the flash tools' command lines as shell words: ordinary
// device nodes and paths must stand unchanged (the logged command lines are
// compared byte for byte), anything else must reach the tool as one argument.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_shell.h"
#include "utils/shell.h"

namespace {

using qv::upgrader::utils::ShellArgument;

TEST(ShellArgument, OrdinaryPathsStandAsGiven) {
  for (const char* path : {"/dev/mtd3", "/tmp/x", "/tmp/tmpNANDFile.concat", "/tmp/norBuffer",
                           "mtd0", "/a-b_c/d+e,f:g=h@i%j"}) {
    EXPECT_EQ(ShellArgument(path), path);
  }
}

TEST(ShellArgument, OtherTextIsSingleQuoted) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},
      {"/tmp/a b", "'/tmp/a b'"},
      {"/tmp/x;reboot", "'/tmp/x;reboot'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"'", "''\\'''"},
      {"~/x", "'~/x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellArgument(c.in), c.out) << c.in;
}

// What the shell makes of the quoted word: each argument printed on a line of
// its own between brackets.
std::string ShellWords(const std::string& word) {
  std::string out;
  static_cast<void>(qv::testing::RunOnHost("printf '[%s]\\n' " + word, out));
  return out;
}

TEST(ShellArgument, ShellSeesExactlyOneUnchangedArgument) {
  for (const char* text : {"/tmp/a b", "/tmp/x;echo injected", "/tmp/$(id)`id`", "a'b\"c\\d", "*",
                           "/tmp/x > /tmp/y", "tab\there", "new\nline", "$HOME", "", "-n"}) {
    EXPECT_EQ(ShellWords(ShellArgument(text)), "[" + std::string(text) + "]\n") << text;
  }
}

}  // namespace
