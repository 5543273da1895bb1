// The udpack command line: create, verify, info, extract, help and errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/upgrade_file/test_files.h"

namespace {

using qv::testing::PathExists;
using qv::testing::ReadWholeFile;
using qv::testing::TempDir;
using qv::testing::WriteWholeFile;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs udpack with `args`, in `cwd`, and collects its output and exit status.
Result Udpack(const std::vector<std::string>& args, const std::string& cwd) {
  const std::string outPath = cwd + "/.stdout", errPath = cwd + "/.stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    // A cross-built udpack runs through the emulator.
    if (QV_TARGET_EMULATOR[0] != '\0') argv.push_back(const_cast<char*>(QV_TARGET_EMULATOR));
    argv.push_back(const_cast<char*>(UDPACK_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Result r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = ReadWholeFile(outPath);
  r.err = ReadWholeFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (c == '\n');
  return n;
}

class UdpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unlink("/tmp/upgrade_log");
    WriteWholeFile(dir / "fs-validator", "#!/bin/sh\nexit 0\n");
    WriteWholeFile(dir / "filesystem.db", std::string(2500, 'd'));
    WriteWholeFile(dir / "empty", "");
  }
  Result Run(const std::vector<std::string>& args) { return Udpack(args, dir.Path()); }
  // Entries: empty, validator, database.
  void CreateSample() {
    const Result r = Run({"create", "-o", "ud-sample", "--version", "7", "--upgrade-name",
                          "sample \"quoted\"", "--release-name", "1.9.5.1", "--file-date=20240305",
                          "--upgrade-id", "0xFFFFFFFF", "--extra-text1", "e1", "--extra-text2",
                          "e2", "--extra-word", "9", "--entry-text", "1=validator",
                          "--entry-words", "2=1,0x10", "empty", "fs-validator", "filesystem.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "");
  }
  TempDir dir;
};

TEST_F(UdpackCli, CreatedPackageVerifiesAndShowsItsFields) {
  CreateSample();
  Result r = Run({"verify", "ud-sample"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: 3 entries\n");
  EXPECT_EQ(r.err, "");

  r = Run({"info", "--json", "ud-sample"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string nul8 = "\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000";
  const std::string nul32 = nul8 + nul8 + nul8 + nul8;
  EXPECT_EQ(r.out,
            "{\"version\":7,\"upgradeName\":\"sample \\\"quoted\\\"\",\"releaseName\":\"1.9.5.1\","
            "\"fileDate\":\"20240305\",\"upgradeId\":4294967295,\"extraText1\":\"e1\","
            "\"extraText2\":\"e2\",\"extraWord\":9,\"fileSize\":2517,\"entries\":["
            "{\"index\":0,\"offset\":256,\"size\":0,\"entryWord1\":0,\"entryWord2\":0,"
            "\"entryText\":\"" + nul32 + "\"},"
            "{\"index\":1,\"offset\":384,\"size\":17,\"entryWord1\":0,\"entryWord2\":0,"
            "\"entryText\":\"validator" + nul8 + nul8 + "\\u0000\\u0000\\u0000\\u0000\\u0000"
            "\\u0000\\u0000" + "\"},"
            "{\"index\":2,\"offset\":529,\"size\":2500,\"entryWord1\":1,\"entryWord2\":16,"
            "\"entryText\":\"" + nul32 + "\"}]}\n");

  r = Run({"info", "ud-sample"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("upgradeName: \"sample \\\"quoted\\\"\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entries: 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entry 1: offset 384 size 17 words 0 0 text \"validator\\0\\0"),
            std::string::npos)
      << r.out;

  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

TEST_F(UdpackCli, ExtractCopiesOneEntry) {
  CreateSample();
  Result r = Run({"extract", "ud-sample", "2", "db.out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir / "db.out"), std::string(2500, 'd'));

  r = Run({"extract", "ud-sample", "3", "none.out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "udpack: ud-sample: Invalid offset (entry 3; the package has 3 entries)\n");
  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

TEST_F(UdpackCli, VerboseShowsTheReadersRecordsOnStandardError) {
  CreateSample();
  Result quiet = Run({"verify", "ud-sample"});
  EXPECT_EQ(quiet.err, "");
  for (const auto& args : {std::vector<std::string>{"--verbose", "verify", "ud-sample"},
                           std::vector<std::string>{"verify", "--verbose", "ud-sample"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Version 7\nUpgrade Name: sample \"quoted\"\nRelease Name: 1.9.5.1\n"
              "File Date: 20240305\nUpgrade ID: 4294967295\nUpgrade file size 2517\n");
  }
  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

TEST_F(UdpackCli, DamagedPackagesFailWithTheReadersText) {
  CreateSample();
  const std::string good = ReadWholeFile(dir / "ud-sample");
  struct Case {
    const char* name;
    size_t changedByte;
    size_t cutTo;
    const char* error;
  };
  const Case cases[] = {
      {"header reserved area", 100, 0, "Unable to parse header: Header MD5 check failed"},
      {"header identity", 0, 0, "Unable to parse header: Header identity failed"},
      {"database byte", good.size() - 10, 0, "Inner header MD5 check failed"},
      {"cut short", std::string::npos, good.size() - 1, "Unable to read bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = good;
    if (c.changedByte != std::string::npos) damaged[c.changedByte] ^= 0x20;
    if (c.cutTo != 0) damaged.resize(c.cutTo);
    WriteWholeFile(dir / "ud-damaged", damaged);
    for (const char* command : {"verify", "info"}) {
      const Result r = Run({command, "ud-damaged"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("udpack: ud-damaged: ") + c.error + "\n");
    }
  }
}

TEST_F(UdpackCli, CommandLineErrorsGiveOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* errorStart;
  };
  const Case cases[] = {
      {{}, "usage: udpack"},
      {{"frob"}, "udpack: unknown command frob"},
      {{"--frob", "verify", "x"}, "udpack: unknown option --frob"},
      {{"verify"}, "udpack verify: missing argument"},
      {{"verify", "a", "b"}, "udpack verify: too many arguments"},
      {{"verify", "--json", "empty"}, "udpack verify: unknown option --json"},
      {{"verify", "absent"}, "udpack verify: absent: No such file or directory"},
      {{"info", "absent"}, "udpack info: absent: No such file or directory"},
      {{"extract", "empty", "x", "out"}, "udpack extract: INDEX 'x' is not a number"},
      {{"create", "empty"}, "udpack create: no output given (-o OUT)"},
      {{"create", "-o", "p"}, "udpack create: no input files given"},
      {{"create", "-o", "p", "absent"}, "udpack create: absent: No such file or directory"},
      {{"create", "-o", "p", "--bogus", "empty"}, "udpack create: unknown option --bogus"},
      {{"create", "-o"}, "udpack create: option -o needs a value"},
      {{"create", "-o", "p", "--version", "65536", "empty"},
       "udpack create: --version: '65536' is not a number from 0 to 65535"},
      {{"create", "-o", "p", "--upgrade-id", "-1", "empty"},
       "udpack create: --upgrade-id: '-1' is not a 32-bit unsigned number"},
      {{"create", "-o", "p", "--file-date", "2024-03-05", "empty"},
       "udpack create: file date is 10 bytes, longer than its 8-byte field"},
      {{"create", "-o", "p", "--entry-text", "0=" + std::string(33, 't'), "empty"},
       "udpack create: entry 0: entry text is 33 bytes, longer than its 32-byte field"},
      {{"create", "-o", "p", "--entry-text", "1=x", "empty"},
       "udpack create: --entry-text names entry 1 but there is 1 file"},
      {{"create", "-o", "p", "--entry-words", "0=1", "empty"},
       "udpack create: --entry-words: '0=1' is not INDEX=W1,W2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorStart);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    if (!c.args.empty()) {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(PathExists(dir / "p"));
}

TEST_F(UdpackCli, PackagesTheReaderCouldNotListFully) {
  // An empty last entry would vanish on reading: refused, and nothing written.
  const Result r = Run({"create", "-o", "p", "fs-validator", "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "udpack: entry 1 is empty and follows the last non-empty entry; the reader would "
            "never list it\n");
  EXPECT_FALSE(PathExists(dir / "p"));
}

TEST_F(UdpackCli, EveryCommandHasHelp) {
  for (const auto& args : {std::vector<std::string>{"--help"}, {"create", "--help"},
                           {"verify", "--help"}, {"info", "--help"}, {"extract", "-h"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: udpack", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
