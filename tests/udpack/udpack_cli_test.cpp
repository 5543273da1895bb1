// The udpack command line: create, verify, info, extract, help and errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/signing_cases.h"
#include "tests/support/signing_keys.h"
#include "tests/support/software_token.h"
#include "tools/common/json.h"
#include "upgrade_file/md5.h"

namespace {

using qv::testing::PathExists;
using qv::testing::ReadWholeFile;
using qv::testing::TempDir;
using qv::testing::WriteWholeFile;

// What one run left behind. status keeps -1 unless the program exited by itself, so a run ended by
// a signal cannot pass for an expected 0, 1 or 2. err comes from the captured stream or from the
// terminal, depending on the options.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Standard error on a terminal (a pseudo-terminal the test reads).
  bool stderrOnTerminal = false;
  // A limit on the size of files the program writes (0: none), so a write
  // fails part-way.
  rlim_t fileSizeLimit = 0;
  // "NAME=value" added to the program's environment.
  std::vector<std::string> env;
};

// Runs udpack with `args`, in `cwd`, and collects its output and exit status.
// A run that blocks is killed after 20 s and reports status -1.
Result Udpack(const std::vector<std::string>& args, const std::string& cwd,
              const RunOptions& options = {}) {
  // -1 stands for "not opened"; both are used only under stderrOnTerminal, which every later step
  // checks again.
  int terminal = -1, terminalPeer = -1;
  if (options.stderrOnTerminal &&
      ::openpty(&terminal, &terminalPeer, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  // Neither end leaks into the program beyond its standard error.
  if (options.stderrOnTerminal) {
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminalPeer, F_SETFD, FD_CLOEXEC);
  }
  // The final order is the emulator if there is one, the program, then the test's arguments.
  std::vector<std::string> argv;
  // A cross-built udpack runs through the emulator.
  if (QV_TARGET_EMULATOR[0] != '\0') argv.push_back(QV_TARGET_EMULATOR);
  argv.push_back(UDPACK_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  qv::testing::ChildOptions child;
  child.cwd = cwd;
  child.alarmSeconds = 20;
  // The mask can be read only by setting it, so the next line puts it back at once. A file created
  // in between would get a mask of 0.
  child.umaskBits = ::umask(0);  // the test's own, as the program would inherit it
  ::umask(child.umaskBits);
  // 0 leaves the child's own default in place, so a limit of zero bytes cannot be asked for.
  if (options.fileSizeLimit != 0) {
    child.fileSizeLimit = static_cast<long long>(options.fileSizeLimit);
  }
  // The program gets the peer end, which is a terminal to it; the test reads the other end.
  if (options.stderrOnTerminal) child.stderrFd = terminalPeer;
  child.env = options.env;

  Result r;
  qv::testing::Child running;
  std::string error;
  const bool started = running.Start(argv, child, error);
  // The test's copy of the peer is closed before reading. On Linux a read from this end fails once
  // the last peer descriptor is gone, and that failure is what ends the loop. With the copy still
  // open the loop would wait on after the program's exit.
  if (options.stderrOnTerminal) {
    // Read the terminal while the program runs, so it never waits on a full one.
    ::close(terminalPeer);
    // A program that did not start has written nothing, so the read is skipped and only the
    // descriptor is closed.
    if (started) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) r.err.append(buffer, n);
    }
    ::close(terminal);
  }
  if (!started) {
    ADD_FAILURE() << error;
    return r;
  }
  // Comes after the terminal has been drained: waiting first could hang on a program that is
  // itself waiting for room on the terminal.
  const qv::testing::ChildResult done = running.Wait();
  // A run killed by the 20 s alarm did not exit, so it keeps the -1 from Result.
  if (done.exited) r.status = done.status;
  r.out = done.out;
  // With a terminal r.err already holds what was read above, and the child's result must not
  // overwrite it.
  if (!options.stderrOnTerminal) r.err = done.err;
  return r;
}

// A null device of the test's own at `path`. False where the test cannot
// make one or the file system refuses device nodes (a nodev /tmp).
bool MakeNullDevice(const std::string& path) {
  // On Linux a character device with major 1 and minor 3 is the null device. Making one needs
  // privileges, hence a return value instead of a test failure.
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
  // mknod can succeed on a file system that then refuses to open device nodes, so the node is
  // tried once and removed again if it cannot be used.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

// Computes the digests that the tests compare with udpack's output.
std::string Sha256Hex(const std::string& bytes) {
  qv::upgradeFile::Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  unsigned char out[32];
  // The text returned here is no hex digest, so a comparison with real output fails and names the
  // cause.
  if (!digest.Finish(out)) return "no SHA-256";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : out) {
    // High half first: the byte 0xA7 becomes "a7", the lower-case form that sha256sum prints too.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Counts line feeds, so a last line without one is not counted. The tests use it for the number of
// messages.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (c == '\n');
  return n;
}

// Each test gets a directory of its own with three inputs, and runs udpack inside it so that
// messages show plain file names. The sizes matter: 17, 2500 and 0 bytes are the base of the
// offsets and sums expected below.
class UdpackCli : public ::testing::Test {
 protected:
  // The log is removed first, so that finding it after a run would prove that the tool had written
  // it.
  void SetUp() override {
    ::unlink("/tmp/upgrade_log");
    WriteWholeFile(dir_ / "fs-validator", "#!/bin/sh\nexit 0\n");
    WriteWholeFile(dir_ / "filesystem.db", std::string(2500, 'd'));
    WriteWholeFile(dir_ / "empty", "");
  }
  Result Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Udpack(args, dir_.Path(), options);
  }
  // Entries: empty, validator, database.
  void CreateSample() {
    // Uses both option forms, "--file-date=20240305" and a separate value, and hexadecimal
    // numbers: 0xFFFFFFFF reads back as 4294967295, the largest 32-bit value, and the words
    // "1,0x10" as 1 and 16. The quotes in the upgrade name exercise the escaping in the text and
    // JSON output.
    const Result r = Run({"create",
                          "-o",
                          "ud-sample",
                          "--version",
                          "7",
                          "--upgrade-name",
                          "sample \"quoted\"",
                          "--release-name",
                          "1.9.5.1",
                          "--file-date=20240305",
                          "--upgrade-id",
                          "0xFFFFFFFF",
                          "--extra-text1",
                          "e1",
                          "--extra-text2",
                          "e2",
                          "--extra-word",
                          "9",
                          "--entry-text",
                          "1=validator",
                          "--entry-words",
                          "2=1,0x10",
                          "empty",
                          "fs-validator",
                          "filesystem.db"});
    // A successful create prints nothing on standard output; its device warnings go to standard
    // error, which is why r.err is not checked for being empty.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "");
  }
  TempDir dir_;
};

// The stored digest at `offset` of the package file, as hex.
std::string StoredMd5(const std::string& package, size_t offset) {
  // A header's digest takes its bytes 112 to 127, right after the 112 bytes at its start that it
  // covers. The package header starts at 0, so its digest is at 112; entry 1 has its header at
  // 256, so its digest is at 256 + 112 = 368.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = offset; i < offset + 16; ++i) {
    // Without the cast a byte of 0x80 or more would be negative where char is signed, and the
    // shift below would give a negative index.
    const auto byte = static_cast<unsigned char>(package[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// What the sample draws from verify: it is far below the 20 * 1024 * 1024 = 20971520 byte floor
// and has three entries where the device uses entries 3 and 4. These are warnings, so the exit
// status stays 0. Tests compare this text whole, so the order of the two lines counts.
const char kSampleWarnings[] =
    "udpack: warning: ud-sample: [size] the device ignores a package of 20971520 bytes (20 MiB) "
    "or less; this one is 3029 bytes\n"
    "udpack: warning: ud-sample: [entries] the device runs the validator from entry 3 with the "
    "database from entry 4; this package has 3 entries\n";

// Follows one package through verify, info --json and info, with extra bytes added after the first
// step to see how they are reported.
TEST_F(UdpackCli, CreatedPackageVerifiesAndShowsItsFields) {
  CreateSample();
  Result r = Run({"verify", "ud-sample"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK: 3 entries\nsignature: none\n");
  EXPECT_EQ(r.err, kSampleWarnings);

  const std::string file = ReadWholeFile(dir_ / "ud-sample");
  // The package header and the three entry headers take 128 bytes each, the contents 0 + 17 +
  // 2500: 512 + 2517 = 3029. The entries' bytes therefore start at 256, 384 and 529, the offsets
  // expected below.
  ASSERT_EQ(file.size(), 3029u);
  // Some bytes after the last entry: shown, never read as part of the package.
  WriteWholeFile(dir_ / "ud-sample", file + "tail");
  r = Run({"info", "--json", "ud-sample"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string nul8 = "\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000";
  const std::string nul32 = nul8 + nul8 + nul8 + nul8;
  // The whole object is compared, so a renamed, moved or added member fails here. file_size is the
  // entries' sum, 17 + 2500 = 2517, while file_length is the real length, 3029 + 4 = 3033. The
  // digests are worked out from the file instead of being written down, and sha256 covers the
  // added tail too.
  EXPECT_EQ(
      r.out,
      "{\"format\":2,\"package\":\"ud-sample\",\"ok\":true,\"error\":null,\"version\":7,\"upgrade_name\":\"sample \\\"quoted\\\"\",\"release_name\":\"1.9.5.1\","
      "\"file_date\":\"20240305\",\"upgrade_id\":4294967295,\"extra_text1\":\"e1\","
      "\"extra_text2\":\"e2\",\"extra_word\":9,\"file_size\":2517,"
      "\"header_md5\":\"" +
          StoredMd5(file, 112) +
          "\",\"file_length\":3033,\"trailing_bytes\":4,"
          "\"sha256\":\"" +
          Sha256Hex(file + "tail") +
          "\",\"entries\":["
          "{\"index\":0,\"role\":null,\"offset\":256,\"size\":0,\"entry_word1\":0,\"entry_word2\":0,"
          "\"md5\":\"" +
          StoredMd5(file, 128 + 112) + "\",\"sha256\":\"" + Sha256Hex("") +
          "\","
          "\"entry_text\":\"" +
          nul32 +
          "\",\"entry_text_trimmed\":\"\"},"
          "{\"index\":1,\"role\":null,\"offset\":384,\"size\":17,\"entry_word1\":0,\"entry_word2\":0,"
          "\"md5\":\"" +
          StoredMd5(file, 256 + 112) + "\",\"sha256\":\"" + Sha256Hex("#!/bin/sh\nexit 0\n") +
          "\","
          "\"entry_text\":\"validator" +
          nul8 + nul8 +
          "\\u0000\\u0000\\u0000\\u0000\\u0000"
          "\\u0000\\u0000" +
          "\",\"entry_text_trimmed\":\"validator\"},"
          "{\"index\":2,\"role\":null,\"offset\":529,\"size\":2500,\"entry_word1\":1,\"entry_word2\":16,"
          "\"md5\":\"" +
          StoredMd5(file, 401 + 112) + "\",\"sha256\":\"" + Sha256Hex(std::string(2500, 'd')) +
          "\","
          "\"entry_text\":\"" +
          nul32 +
          "\",\"entry_text_trimmed\":\"\"}],"
          "\"warnings\":[{\"rule\":\"size\",\"message\":\"the device ignores a package of "
          "20971520 bytes (20 MiB) or less; this one is 3033 bytes\",\"fails_device\":true},"
          "{\"rule\":\"entries\",\"message\":\"the device runs the validator from entry 3 with "
          "the database from entry 4; this package has 3 entries\",\"fails_device\":true}],\"signature\":{\"state\":\"none\",\"signer\":null,"
          "\"checked\":false,\"verified\":false,\"error\":null,\"issuer\":null,\"serial\":null,"
          "\"fingerprint_sha256\":null,\"signing_time\":null}}\n");

  r = Run({"info", "ud-sample"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The text form is checked in pieces, each with its line end. Pieces that hold several lines
  // also fix the order of those lines. 2517 bytes show as 2.5 KiB and 2500 as 2.4 KiB, each with
  // the exact count beside it.
  for (const std::string& line :
       {std::string("upgradeName: \"sample \\\"quoted\\\"\"\n"),
        "headerMd5: " + StoredMd5(file, 112) + " (of the package header's bytes 0 to 111)\n",
        std::string("fileSize: 2517 (2.5 KiB, the entries' sizes added up)\nheaderMd5: "),
        std::string("fileLength: 3033 (the package ends at 3029; 4 bytes after the last entry)\n"),
        "sha256: " + Sha256Hex(file + "tail") + " (of the whole file)\nentries: 3\n",
        std::string("entry 0: (no text), 0 B (0 bytes) at offset 256, words 0 0\n"),
        "entry 1: \"validator\", 17 B (17 bytes) at offset 384, words 0 0\n"
        "  md5:    " +
            StoredMd5(file, 256 + 112) +
            " (of its inner header's bytes 0 to 111 and its bytes)\n"
            "  sha256: " +
            Sha256Hex("#!/bin/sh\nexit 0\n") + " (of its bytes)\n",
        std::string("entry 2: (no text), 2.4 KiB (2500 bytes) at offset 529, words 1 16\n"),
        std::string("device warning: [size] the device ignores a package")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  // All three commands have run by now, and none of them left an upgrade log.
  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

// Indexes start at 0, so 2 is the last entry of the sample and 3 the first one out of range. The
// latter is an error of the package's content, status 1, and not of the command line.
TEST_F(UdpackCli, ExtractCopiesOneEntry) {
  CreateSample();
  Result r = Run({"extract", "ud-sample", "2", "db.out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir_ / "db.out"), std::string(2500, 'd'));

  r = Run({"extract", "ud-sample", "3", "none.out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "udpack: ud-sample: Invalid offset (entry 3; the package has 3 entries)\n");
  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

// The switch is accepted before and after the command's name, with the same result. The records
// come ahead of the warnings, and a run without the switch shows the warnings alone.
TEST_F(UdpackCli, VerboseShowsTheReadersRecordsOnStandardError) {
  CreateSample();
  Result quiet = Run({"verify", "ud-sample"});
  EXPECT_EQ(quiet.err, kSampleWarnings);
  for (const auto& args : {std::vector<std::string>{"--verbose", "verify", "ud-sample"},
                           std::vector<std::string>{"verify", "--verbose", "ud-sample"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              std::string("Version 7\nUpgrade Name: sample \"quoted\"\nRelease Name: 1.9.5.1\n"
                          "File Date: 20240305\nUpgrade ID: 4294967295\nUpgrade file size 2517\n") +
                  kSampleWarnings);
  }
  EXPECT_FALSE(PathExists("/tmp/upgrade_log"));
}

// Damages the sample at one place per row and checks the message and the stopping point in the
// text and JSON forms. The offsets rest on the layout of the sample: headers at 0, 128, 256 and
// 401.
TEST_F(UdpackCli, DamagedPackagesFailWithTheReadersTextAndWhereItStopped) {
  CreateSample();
  const std::string good = ReadWholeFile(dir_ / "ud-sample");
  const std::string atHeader = "the reader stopped at the package header, offset 0";
  struct Case {
    const char* name;
    size_t changedByte;
    size_t cutTo;
    const char* error;
    std::string stop;  // without the file's length
    const char* json;  // "entry" and "offset" members
  };
  // A row either flips a bit or cuts the file; npos and 0 switch the step off. Byte 100 lies in
  // the part covered by the header's digest, while byte 256 is the first of entry 1's header and
  // fails before its digest is looked at. The database byte shows that an inner header's digest
  // covers the entry's contents as well.
  const Case cases[] = {
      {"header reserved area", 100, 0, "Unable to parse header: Header MD5 check failed", atHeader,
       "\"entry\":null,\"offset\":0"},
      {"header identity", 0, 0, "Unable to parse header: Header identity failed", atHeader,
       "\"entry\":null,\"offset\":0"},
      {"header cut", std::string::npos, 100, "Unable to read header bytes", atHeader,
       "\"entry\":null,\"offset\":0"},
      {"second entry's identity", 256, 0, "Unable to parse inner header",
       "the reader stopped at entry 1, whose header is at offset 256",
       "\"entry\":1,\"offset\":256"},
      {"database byte", good.size() - 10, 0, "Inner header MD5 check failed",
       "the reader stopped at entry 2, whose header is at offset 401",
       "\"entry\":2,\"offset\":401"},
      {"cut short", std::string::npos, good.size() - 1, "Unable to read bytes",
       "the reader stopped at entry 2, whose header is at offset 401",
       "\"entry\":2,\"offset\":401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = good;
    // Flipping one bit always changes the byte, whatever it held, and keeps the file's length.
    if (c.changedByte != std::string::npos) damaged[c.changedByte] ^= 0x20;
    if (c.cutTo != 0) damaged.resize(c.cutTo);
    WriteWholeFile(dir_ / "ud-damaged", damaged);
    // The length is that of the damaged file, so the cut rows report 100 and 3028.
    const std::string length = " (the file is " + std::to_string(damaged.size()) + " bytes)";
    for (const char* command : {"verify", "info"}) {
      const Result r = Run({command, "ud-damaged"});
      EXPECT_EQ(r.status, 1);
      // Nothing goes to standard output on failure, so a script never reads half a report.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("udpack: ud-damaged: ") + c.error + "\n" +
                           "udpack: ud-damaged: " + c.stop + length + "\n");
    }
    const Result r = Run({"verify", "--json", "ud-damaged"});
    EXPECT_EQ(r.status, 1);
    // With --json the failure is in the object on standard output, and standard error stays empty.
    EXPECT_EQ(r.err, "");
    // "entries" counts those read in full before the stop: 0 at the package header, 1 when entry 1
    // fails and 2 when entry 2 does. The numbers follow from the index because entries are read in
    // order.
    EXPECT_EQ(r.out,
              "{\"format\":2,\"package\":\"ud-damaged\",\"ok\":false,\"verified\":false,"
              "\"entries\":" +
                  std::string(c.stop == atHeader                            ? "0"
                              : c.stop.find("entry 1") != std::string::npos ? "1"
                                                                            : "2") +
                  ",\"file_length\":" + std::to_string(damaged.size()) +
                  ",\"warnings\":[],\"device\":false,\"error\":{\"message\":\"" + c.error + "\"," +
                  c.json + "},\"signature\":null,\"manifest\":null}\n");
    // info --json still gives one object, with the same failure.
    const Result info = Run({"info", "--json", "ud-damaged"});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out,
              "{\"format\":2,\"package\":\"ud-damaged\",\"ok\":false,\"error\":{\"message\":\"" +
                  std::string(c.error) + "\"," + c.json +
                  "},\"file_length\":" + std::to_string(damaged.size()) + "}\n");
  }
}

// Status 2 means that the command could not be carried out as given, as opposed to 1 for a package
// that failed. The rows cover unknown names, missing or surplus arguments, files that are not
// there, and values outside their field.
TEST_F(UdpackCli, CommandLineErrorsGiveOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* errorStart;
  };
  // The limits are tried one step beyond: 65536 for a 16-bit version and 33 characters for a
  // 32-byte entry text. An entry option is checked against the number of input files, so "1=x"
  // with one file is refused as index 0 is the only one.
  const Case cases[] = {
      {{}, "usage: udpack"},
      {{"frob"}, "udpack: unknown command frob"},
      {{"--frob", "verify", "x"}, "udpack: unknown option --frob"},
      {{"verify"}, "udpack verify: missing argument"},
      {{"info", "a", "b"}, "udpack info: too many arguments"},
      {{"diff", "a"}, "udpack diff: missing argument"},
      {{"verify", "--manifest", "empty", "empty", "empty"},
       "udpack verify: --manifest checks one package"},
      {{"extract", "empty", "--all"}, "udpack extract: option --all needs a value"},
      {{"extract", "empty", "0", "--all", "d"}, "udpack extract: too many arguments"},
      {{"extract", "--force", "empty", "0", "out"}, "udpack extract: --force goes with --all DIR"},
      {{"info", "--device", "empty"}, "udpack info: unknown option --device"},
      {{"extract", "--json", "empty", "0", "x"}, "udpack extract: unknown option --json"},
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
    // rfind with position 0 tries a match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    // A call without arguments prints the usage text, which is not held to one line.
    if (!c.args.empty()) {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  // The faulty create calls name p as their output, so its absence shows that they stopped before
  // writing.
  EXPECT_FALSE(PathExists(dir_ / "p"));
}

TEST_F(UdpackCli, PackagesTheReaderCouldNotListFully) {
  // An empty last entry would vanish on reading: refused, and nothing written.
  const Result r = Run({"create", "-o", "p", "fs-validator", "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "udpack: entry 1 is empty and follows the last non-empty entry; the reader would "
            "never list it\n");
  EXPECT_FALSE(PathExists(dir_ / "p"));
}

// Asking for help is a success: the text goes to standard output with status 0, and the missing
// arguments of the command are not complained about.
TEST_F(UdpackCli, EveryCommandHasHelp) {
  for (const auto& args : {std::vector<std::string>{"--help"},
                           {"create", "--help"},
                           {"verify", "--help"},
                           {"info", "--help"},
                           {"extract", "-h"},
                           {"diff", "--help"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: udpack", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// extract writes DEST the way cp does and never replaces what stands there.
// Device nodes and links are the test's own, in its directory: a faulty
// tool must not be able to reach the system's /dev.
TEST_F(UdpackCli, ExtractWritesWhereDestPointsAndNeverReplacesIt) {
  // Each kind of destination is set up first, then tried in the table, and afterwards the file
  // system is checked for what the runs changed.
  CreateSample();
  const std::string entry(2500, 'd');
  // Not every host lets the test make the node; its row and its check are then left out, and the
  // others still run.
  const bool haveNode = MakeNullDevice(dir_ / "null");
  // /proc/self is looked up by the process that opens the link, so this leads to udpack's own
  // standard output and not to the test's.
  ASSERT_EQ(::symlink("/proc/self/fd/1", (dir_ / "stdout-link").c_str()), 0);
  // Twice as long as the entry, so a write without truncation would leave old bytes at the end.
  WriteWholeFile(dir_ / "target", std::string(5000, 'o'));
  // A mode of its own tells a file written in place from one created anew.
  ASSERT_EQ(::chmod((dir_ / "target").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("target", (dir_ / "to-target").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "a-dir").c_str(), 0755), 0);

  struct Case {
    const char* dest;
    int status;
    std::string out;  // standard output
    std::string err;
  };
  // "-" and the link to descriptor 1 deliver the entry's bytes on standard output; the other
  // successes print nothing. The last three are refused with status 1, among them the package,
  // which would be destroyed by reading it and writing it at once.
  const Case cases[] = {
      {"-", 0, entry, ""},
      {"stdout-link", 0, entry, ""},
      {"to-target", 0, "", ""},
      {"null", 0, "", ""},
      {"fresh", 0, "", ""},
      {"a-dir", 1, "", "udpack: a-dir: is a directory; give the file to write\n"},
      {"dangling", 1, "", "udpack: dangling: is a link to nothing; not writing through it\n"},
      {"ud-sample", 1, "", "udpack: ud-sample: is the package itself\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    if (!haveNode && std::string(c.dest) == "null") continue;
    const Result r = Run({"extract", "ud-sample", "2", c.dest});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // lstat looks at the link itself. With stat the checks below would see the target and miss a
  // link that had been replaced by a file.
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "stdout-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dir_ / "to-target").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Written in place: the old, longer content is gone and the mode stays.
  EXPECT_EQ(ReadWholeFile(dir_ / "target"), entry);
  EXPECT_EQ(qv::testing::ModeBits(dir_ / "target"), 0600u);
  if (haveNode) {
    ASSERT_EQ(::lstat((dir_ / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "fresh"), entry);
  ASSERT_EQ(::lstat((dir_ / "a-dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(PathExists(dir_ / "nothing"));
  // The refused run onto the package has not shortened it.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud-sample").size(), 3029u);
}

// A failed create leaves an OUT that was there before as it was; a device
// node, a FIFO or a directory at OUT is refused.
TEST_F(UdpackCli, CreateReplacesOutOnlyWithAFinishedPackage) {
  // 200000 bytes against a limit of 100000: the write starts well and then fails, which leaves a
  // partly written package to deal with.
  WriteWholeFile(dir_ / "big", std::string(200000, 'b'));
  WriteWholeFile(dir_ / "ud-out", "the package before");
  RunOptions limited;
  limited.fileSizeLimit = 100000;
  Result r = Udpack({"create", "-o", "ud-out", "big"}, dir_.Path(), limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "udpack: ud-out: cannot write: File too large\n");
  // The earlier content is complete, so the new package did not go straight into OUT.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud-out"), "the package before");

  const bool haveNode = MakeNullDevice(dir_ / "null");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Without the refusal, replacing OUT would put a regular file where the node or the FIFO stood.
  // "." stands for a directory.
  for (const char* out : {"null", "fifo", "."}) {
    SCOPED_TRACE(out);
    if (!haveNode && std::string(out) == "null") continue;
    r = Run({"create", "-o", out, "big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("udpack: ") + out +
                         ": not a regular file; the package must be written to a regular file\n");
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // No half-written package is left beside OUT.
  r = Run({"create", "-o", "ud-out", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "!" turns the result of the pipeline round: status 0 means that grep found no name starting
  // with ".ud-out.".
  EXPECT_EQ(::system(("! ls -A " + dir_.Path() + " | grep -q '^\\.ud-out\\.'").c_str()), 0);
}

// A package that is not a regular file is refused at once: a FIFO would
// block the reader forever.
TEST_F(UdpackCli, NonRegularPackagesAreRefusedWithoutBlocking) {
  // Nobody writes to the FIFO, so opening it for reading in the usual way would block. The alarm
  // in Udpack would end such a run with status -1, which the checks below do not accept.
  ASSERT_EQ(::mkfifo((dir_ / "ud-fifo").c_str(), 0600), 0);
  for (const auto& args : {std::vector<std::string>{"verify", "ud-fifo"},
                           {"verify", "--json", "ud-fifo"},
                           {"info", "ud-fifo"},
                           {"extract", "ud-fifo", "0", "out"}}) {
    SCOPED_TRACE(args[0]);
    // The refusal is a matter of the command line, status 2, and the message names the command
    // that was used. It is the same with --json, on standard error.
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "udpack " + args[0] +
                         ": ud-fifo: not a regular file; a package is read only from a regular "
                         "file (see 'udpack " +
                         args[0] + " --help')\n");
  }
  const Result r = Run({"verify", "."});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(PathExists(dir_ / "out"));
}

// Each rule of the device that a package breaks is one warning; --device
// makes them failures.
TEST_F(UdpackCli, PackagesTheDeviceWouldNotRunAreWarnedAbout) {
  // Sparse, so a package above the device's 20 MiB floor costs no memory.
  ASSERT_EQ(::truncate((dir_ / "empty").c_str(), 0), 0);
  WriteWholeFile(dir_ / "big", "");
  // A file of exactly 20971520 bytes gives a package above the floor, since the headers and the
  // other four entries come on top.
  ASSERT_EQ(::truncate((dir_ / "big").c_str(), 20971520), 0);
  // Places the validator at index 3 and the database at index 4, where the device looks for them.
  // The big file at index 0 is there for its size alone.
  const std::vector<std::string> five = {"big", "fs-validator", "filesystem.db", "fs-validator",
                                         "filesystem.db"};
  // rules lists the warnings expected in brackets. deviceFails is separate from it because a
  // name-length warning does not make verify --device fail.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> rules;
    bool deviceFails;         // verify --device fails
    bool releaseName = true;  // create is given one
  };
  // Starts from a package without any fault and then breaks one rule at a time, with "upd"
  // breaking two: its five entries are complete but small. "ud2" has the size and lacks entry 4.
  // "ud3" leaves out the release name, which create mentions and verify does not.
  const Case cases[] = {
      {"ud1", five, {}, false},
      {"ud456789012345678", five, {}, false},  // 17 characters: the longest the RAM disk allows
      {"package", five, {"name"}, true},
      // Only devices with an older upgrader cut the path: a warning, never a failure.
      {"ud4567890123456789", five, {"name-length"}, false},
      {"upd",
       {"fs-validator", "filesystem.db", "filesystem.db", "fs-validator", "filesystem.db"},
       {"name", "size"},
       true},
      {"ud2", {"big", "fs-validator", "filesystem.db", "fs-validator"}, {"entries"}, true},
      {"ud3", five, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"create", "-o", c.name};
    if (c.releaseName) args.insert(args.end(), {"--release-name", "1.9.5.1"});
    args.insert(args.end(), c.files.begin(), c.files.end());
    const Result created = Run(args);
    ASSERT_EQ(created.status, 0) << created.err;
    // The same package is judged three ways: as warnings, with the device's rules as failures, and
    // that again as JSON.
    const Result verified = Run({"verify", c.name});
    const Result strict = Run({"verify", "--device", c.name});
    const Result json = Run({"verify", "--json", "--device", c.name});
    const std::string noRelease =
        c.releaseName ? ""
                      : "udpack: warning: " + std::string(c.name) +
                            ": [release-name] the package has no release name (--release-name): "
                            "the device logs an empty \"Release Name: \" and one that requires "
                            "signatures refuses it\n";
    // create gives the warnings that verify gives later, in the same order, and adds the one about
    // the release name at the end.
    EXPECT_EQ(created.err, verified.err + noRelease);
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(strict.status, c.deviceFails ? 1 : 0);
    EXPECT_EQ(json.status, strict.status);
    // One line per rule, so a warning that is missing or not expected changes the count. The
    // strict run has the same number, with other words in front.
    EXPECT_EQ(Lines(verified.err), c.rules.size()) << verified.err;
    EXPECT_EQ(Lines(strict.err), c.rules.size()) << strict.err;
    EXPECT_EQ(json.err, "");
    // "ok" follows the exit status, while "verified" stays true: the package is intact even where
    // a device would not run it.
    EXPECT_EQ(json.out.rfind("{\"format\":2,\"package\":\"" + std::string(c.name) + "\",\"ok\":" +
                                 (c.deviceFails ? "false" : "true") + ",\"verified\":true,",
                             0),
              0u)
        << json.out;
    for (const std::string& rule : c.rules) {
      const bool fails = rule != "name-length";
      EXPECT_NE(verified.err.find("udpack: warning: " + std::string(c.name) + ": [" + rule + "] "),
                std::string::npos)
          << verified.err;
      // --device changes the word from "warning" to "error" for the rules that count as failures;
      // name-length stays a warning.
      EXPECT_NE(strict.err.find("udpack: " + std::string(fails ? "error" : "warning") + ": " +
                                c.name + ": [" + rule + "] "),
                std::string::npos)
          << strict.err;
      EXPECT_NE(json.out.find("{\"rule\":\"" + rule + "\""), std::string::npos) << json.out;
      // For the other rules the text searched for is empty, which is found in any string, so this
      // check has effect for name-length alone.
      EXPECT_NE(verified.err.find(fails ? ""
                                        : "a device whose installed upgrader predates this "
                                          "one cuts \"DIR/NAME\" at 31 characters"),
                std::string::npos)
          << verified.err;
    }
    EXPECT_EQ(verified.out,
              "OK: " + std::to_string(c.files.size()) + " entries\nsignature: none\n");
    // A failed strict run does not print the "OK" line; one that passes prints the same as the
    // plain run.
    EXPECT_EQ(strict.out, c.deviceFails ? "" : verified.out);
    // The packages hold more than 20 MiB each, so one is removed before the next is made.
    EXPECT_EQ(::unlink((dir_ / c.name).c_str()), 0);
  }
}

// diff prints one line per difference and a unified diff of the validator
// scripts; its exit status says equal (0), different (1) or trouble (2).
TEST_F(UdpackCli, DiffShowsEachDifferenceAndExitsAsDiffDoes) {
  // The scripts differ in one changed and one added line, 26 against 36 bytes; db2 has the size of
  // filesystem.db and other contents, so only its digest can tell them apart.
  WriteWholeFile(dir_ / "v1", "#!/bin/sh\necho one\nexit 0\n");
  WriteWholeFile(dir_ / "v2", "#!/bin/sh\necho two\necho more\nexit 0\n");
  WriteWholeFile(dir_ / "db2", std::string(2500, 'e'));
  WriteWholeFile(dir_ / "x", "x");
  const std::vector<std::string> base = {"--release-name", "1.9.5.1",      "--entry-text",
                                         "3=fs-validator", "--entry-text", "4=filesystem.db"};
  // The common options come first and extra after them, so a second --release-name replaces the
  // first. The lambda returns nothing, as ASSERT_EQ requires of the function it stands in.
  auto create = [&](const std::string& name, std::vector<std::string> extra,
                    std::vector<std::string> files) {
    std::vector<std::string> args = {"create", "-o", name};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), files.begin(), files.end());
    ASSERT_EQ(Run(args).status, 0);
  };
  const std::vector<std::string> five = {"empty", "empty", "empty", "v1", "filesystem.db"};
  create("ud-a", {}, five);
  create("ud-same", {}, five);
  create("ud-release", {"--release-name", "1.9.5.2"}, five);
  create("ud-db", {}, {"empty", "empty", "empty", "v1", "db2"});
  create("ud-added", {"--entry-text", "5=extra"},
         {"empty", "empty", "empty", "v1", "filesystem.db", "x"});
  // Made without the helper: its options name entry 4, and create refuses an entry text for an
  // index that has no file.
  ASSERT_EQ(Run({"create", "-o", "ud-removed", "--release-name", "1.9.5.1", "--entry-text",
                 "3=fs-validator", "empty", "empty", "empty", "v1"})
                .status,
            0);
  create("ud-script", {}, {"empty", "empty", "empty", "v2", "filesystem.db"});
  const std::string v1 = Sha256Hex("#!/bin/sh\necho one\nexit 0\n");
  const std::string v2 = Sha256Hex("#!/bin/sh\necho two\necho more\nexit 0\n");
  const std::string db = Sha256Hex(std::string(2500, 'd'));
  struct Case {
    const char* b;
    int status;
    std::string out;
  };
  // fileSize is the sum of the entries' sizes, 26 + 2500 = 2526, and changes with them: 2527 with
  // the one-byte entry, 26 without the database and 2536 with the longer script. For ud-db the sum
  // is equal, so no header line appears. The unified diff follows for the validator script and not
  // for the database.
  const Case cases[] = {
      {"ud-same", 0, ""},
      {"ud-release", 1, "header releaseName: \"1.9.5.1\" -> \"1.9.5.2\"\n"},
      {"ud-db", 1,
       "entry 4 changed: database \"filesystem.db\": sha256 " + db + " -> " +
           Sha256Hex(std::string(2500, 'e')) + "\n"},
      {"ud-added", 1,
       "header fileSize: 2526 -> 2527\nentry 5 added: \"extra\", 1 B (1 bytes), sha256 " +
           Sha256Hex("x") + "\n"},
      {"ud-removed", 1,
       "header fileSize: 2526 -> 26\nentry 4 removed: database \"filesystem.db\", 2.4 KiB (2500 "
       "bytes), sha256 " +
           db + "\n"},
      {"ud-script", 1,
       "header fileSize: 2526 -> 2536\nentry 3 changed: validator \"fs-validator\": size 26 B (26 "
       "bytes) -> 36 B (36 bytes); sha256 " +
           v1 + " -> " + v2 +
           "\n"
           "--- ud-a (entry 3)\n+++ ud-script (entry 3)\n"
           "@@ -1,3 +1,4 @@\n #!/bin/sh\n-echo one\n+echo two\n+echo more\n exit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    const Result r = Run({"diff", "ud-a", c.b});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Trouble: a package that does not verify, or none at all.
  std::string damaged = ReadWholeFile(dir_ / "ud-a");
  // Byte 200 is byte 72 of the first entry's header, which starts at 128, so it lies in the range
  // that the header's digest covers.
  damaged[200] ^= 1;
  WriteWholeFile(dir_ / "ud-damaged", damaged);
  for (const char* b : {"ud-damaged", "absent"}) {
    SCOPED_TRACE(b);
    const Result r = Run({"diff", "ud-a", b});
    // Status 2 keeps a package that could not be read apart from one that differs, as diff does
    // for files.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(b), std::string::npos) << r.err;
  }
}

// extract --all writes every entry under a name that is safe whatever its
// text, with a SHA256SUMS that sha256sum -c accepts and verify --manifest
// checks; nothing in the directory is followed or replaced unasked.
TEST_F(UdpackCli, ExtractAllWritesSafeNamesAndSumsThatSha256sumAccepts) {
  WriteWholeFile(dir_ / "x", "x");
  // The texts try a path that climbs out of the directory, blanks and a control character, and
  // leading and trailing dots. Entry 0 has no text.
  ASSERT_EQ(Run({"create", "-o", "ud-all", "--release-name", "1", "--entry-text", "1=fs-validator",
                 "--entry-text", "2=../../etc/passwd", "--entry-text", "3=a b/c\x01",
                 "--entry-text", "4=..x..", "empty", "fs-validator", "filesystem.db", "x", "x"})
                .status,
            0);
  // The index in front keeps the names apart, even for entries with equal texts. Slashes, blanks
  // and the control character become "_", and so does a dot that follows a dot: "../../etc/passwd"
  // turns into ".__.__etc_passwd". An entry without text gets the bare index.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"0", ""},
      {"1-fs-validator", "#!/bin/sh\nexit 0\n"},
      {"2-.__.__etc_passwd", std::string(2500, 'd')},
      {"3-a_b_c_", "x"},
      {"4-._x._", "x"}};
  Result r = Run({"extract", "ud-all", "--all", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string sums;
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(ReadWholeFile(dir_ / ("out/" + name)), bytes) << name;
    // The format of sha256sum: 64 hex digits, two blanks and the name, one line per entry in index
    // order.
    sums += Sha256Hex(bytes) + "  " + name + "\n";
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "out/SHA256SUMS"), sums);
  // An independent check: sha256sum reads the list and the files itself, from inside the directory
  // as the names are relative to it.
  EXPECT_EQ(std::system(("cd " + dir_ / "out" + " && sha256sum --quiet -c SHA256SUMS").c_str()), 0);

  // A name already taken: refused before anything is written, unless --force.
  WriteWholeFile(dir_ / "out/3-a_b_c_", "mine");
  r = Run({"extract", "ud-all", "--all", "out"});
  EXPECT_EQ(r.status, 1);
  // Every name is taken here, and the message is about the first. Entry 3 still holds "mine", so
  // no later file was written either.
  EXPECT_EQ(r.err, "udpack: out/0: exists; give --force to replace it\n");
  EXPECT_EQ(ReadWholeFile(dir_ / "out/3-a_b_c_"), "mine");
  // A link in the directory is replaced, never written through.
  WriteWholeFile(dir_ / "target", "keep");
  // Puts a link to a file outside the directory in place of an entry. If extraction opened the
  // name and wrote, "keep" would be lost.
  ASSERT_EQ(::unlink((dir_ / "out/1-fs-validator").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "out/1-fs-validator").c_str()), 0);
  r = Run({"extract", "ud-all", "--force", "--all", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(dir_ / "target"), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "out/1-fs-validator").c_str(), &st), 0);
  // The name now holds a regular file, so the link itself was replaced and its target left alone.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(dir_ / "out/3-a_b_c_"), "x");
  // A directory at a name is refused even with --force.
  ASSERT_EQ(::unlink((dir_ / "out/0").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ / "out/0").c_str(), 0755), 0);
  r = Run({"extract", "ud-all", "--force", "--all", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "udpack: out/0: is a directory\n");
  ASSERT_EQ(::rmdir((dir_ / "out/0").c_str()), 0);
  // Nor is the package itself, should it stand at an entry's name.
  ASSERT_EQ(::link((dir_ / "ud-all").c_str(), (dir_ / "out/0").c_str()), 0);
  // out/0 is a hard link to the package. Its path differs from that of the package, so comparing
  // names would not notice that both are one file.
  r = Run({"extract", "ud-all", "--force", "--all", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "udpack: out/0: is the package itself\n");
  ASSERT_EQ(::unlink((dir_ / "out/0").c_str()), 0);

  // verify --manifest: the sums as written, and each way they can disagree.
  const std::string wrong = Sha256Hex("y");
  struct Case {
    const char* name;
    std::string manifest;
    const char* problem;  // empty: matches
    const char* kind;     // its "problem" in --json
    int entry;            // its "entry" in --json, -1 for null
  };
  const Case cases[] = {
      {"as written", sums, "", "", -1},
      {"with the package's own line",
       sums + Sha256Hex(ReadWholeFile(dir_ / "ud-all")) + " *ud-all\n", "", "", -1},
      {"an entry's digest differs",
       sums.substr(0, sums.find("  3-a") - 64) + wrong + "  3-a_b_c_\n" +
           sums.substr(sums.find("  4-.") - 64),
       "entry 3 (3-a_b_c_) has SHA-256 ", "digest_differs", 3},
      {"an entry missing", sums.substr(0, sums.find("  4-.") - 64),
       "entry 4 (4-._x._) is not listed", "not_listed", 4},
      {"a line naming nothing", sums + wrong + "  kernel\n",
       "line 6 names kernel, which is neither", "unknown_name", -1},
      {"the package's digest differs", sums + wrong + "  ud-all\n", "the file has SHA-256 ",
       "digest_differs", -1},
  };
  // A FIFO for a manifest is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Status 1 comes back within the alarm time; a blocked open would have ended as -1.
  r = Run({"verify", "--manifest", "fifo", "ud-all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("manifest fifo: fifo: not a regular file"), std::string::npos) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "SUMS", c.manifest);
    r = Run({"verify", "--manifest", "SUMS", "ud-all"});
    const bool matches = std::string(c.problem).empty();
    EXPECT_EQ(r.status, matches ? 0 : 1);
    if (matches) {
      // The manifest line is added after the usual two. When a problem is found, standard output
      // stays empty, although the package itself verifies.
      EXPECT_EQ(r.out, "OK: 5 entries\nsignature: none\nmanifest: every entry matches SUMS\n");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("udpack: ud-all: manifest SUMS: " + std::string(c.problem)),
                std::string::npos)
          << r.err;
    }
    // --json gives each problem as values, its text beside them.
    r = Run({"verify", "--json", "--manifest", "SUMS", "ud-all"});
    qv::tools::Json json;
    std::string error;
    ASSERT_TRUE(qv::tools::ParseJson(r.out, json, error)) << error << "\n" << r.out;
    const qv::tools::Json& problems = qv::tools::JsonItems(json, "/manifest/problems");
    // Each faulty row has a single fault, so there is one problem and it can be looked at as the
    // first.
    ASSERT_EQ(problems.size(), matches ? 0u : 1u) << r.out;
    if (!matches) {
      EXPECT_EQ(qv::tools::JsonText(problems[0], "/problem"), c.kind);
      // A default Json is null: it is expected where the problem belongs to no entry, as for an
      // unknown name or the digest of the whole package.
      EXPECT_EQ(qv::tools::JsonAt(problems[0], "/entry"),
                c.entry < 0 ? qv::tools::Json() : qv::tools::Json(c.entry));
      EXPECT_EQ(qv::tools::JsonText(problems[0], "/message").rfind(c.problem, 0), 0u);
    }
  }
}

// Several packages: one line each, and a failure among them fails the run.
TEST_F(UdpackCli, VerifyTakesSeveralPackagesWithALineEach) {
  CreateSample();
  std::string damaged = ReadWholeFile(dir_ / "ud-sample");
  // Entry 1 has its header at 256, so this is its byte 44, covered by the digest. Entry 0 still
  // reads well.
  damaged[300] ^= 1;
  WriteWholeFile(dir_ / "ud-damaged", damaged);
  // Naming the same package twice is allowed and gives two lines.
  Result r = Run({"verify", "--quiet", "ud-sample", "ud-sample"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "ud-sample: OK: 3 entries, signature: none\nud-sample: OK: 3 entries, signature: none\n");
  // The failures stand between two good packages, so the last line shows that the run goes on
  // after them.
  r = Run({"verify", "ud-sample", "ud-damaged", "absent", "ud-sample"});
  // A missing package counts as one failure among several here, status 1; given alone to verify it
  // is a command line error with status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ud-sample: OK: 3 entries, signature: none\n"
            "ud-damaged: FAILED: Inner header MD5 check failed\n"
            "absent: FAILED: cannot be read\n"
            "ud-sample: OK: 3 entries, signature: none\n");
  EXPECT_NE(r.err.find("udpack: ud-damaged: the reader stopped at entry 1"), std::string::npos)
      << r.err;
  r = Run({"verify", "--json", "ud-sample", "ud-damaged"});
  EXPECT_EQ(r.status, 1);
  // One object per package, each on a line of its own, so the output is read line by line and not
  // as one JSON text.
  EXPECT_EQ(Lines(r.out), 2u) << r.out;
  EXPECT_EQ(r.out.find("{\"format\":2,\"package\":\"ud-sample\",\"ok\":true,"), 0u) << r.out;
  EXPECT_NE(r.out.find("\n{\"format\":2,\"package\":\"ud-damaged\",\"ok\":false,"),
            std::string::npos)
      << r.out;
}

// A progress line goes to standard error only when it is a terminal, and
// --quiet silences it.
TEST_F(UdpackCli, LongWorkShowsProgressOnATerminalOnly) {
  WriteWholeFile(dir_ / "big", "");
  // 3 MiB without data on disk, large enough for the tool to report progress; the small sample is
  // not used here.
  ASSERT_EQ(::truncate((dir_ / "big").c_str(), 3 * 1024 * 1024), 0);
  ASSERT_EQ(Run({"create", "-o", "ud-big", "big", "fs-validator", "filesystem.db", "fs-validator",
                 "filesystem.db"})
                .status,
            0);
  RunOptions terminal;
  terminal.stderrOnTerminal = true;
  struct Case {
    std::vector<std::string> args;
    const char* line;  // the last progress line's label, or "" for none
  };
  // The last progress line has to reach 100%. The headers and small entries add less than 6 KiB to
  // the 3 MiB, which does not show at one decimal, so the total for the whole package also reads
  // 3.0. --quiet is tried before and after the command's name.
  const Case cases[] = {
      {{"verify", "ud-big"}, "udpack: verifying ud-big: 100% (3.0 of 3.0 MiB)"},
      {{"create", "-o", "ud-again", "big"}, "udpack: writing ud-again: 100% (3.0 of 3.0 MiB)"},
      {{"extract", "ud-big", "0", "out"},
       "udpack: extracting entry 0 to out: 100% (3.0 of 3.0 MiB)"},
      {{"--quiet", "verify", "ud-big"}, ""},
      {{"verify", "--quiet", "ud-big"}, ""},
      {{"create", "--quiet", "-o", "ud-again", "big"}, ""},
      {{"extract", "--quiet", "ud-big", "4", "out"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = Udpack(c.args, dir_.Path(), terminal);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.line[0] == '\0') {
      // The percent sign marks a progress line. The device warnings also appear on this terminal
      // and do not contain one, so err cannot simply be compared with an empty text.
      EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
    } else {
      // The carriage return takes the cursor back to the line's start, so each progress line
      // overwrites the one before.
      EXPECT_NE(r.err.find(std::string("\r") + c.line), std::string::npos) << r.err;
    }
  }
  // Not a terminal: no progress, only the warnings.
  const Result plain = Run({"verify", "ud-big"});
  EXPECT_EQ(plain.err.find('%'), std::string::npos) << plain.err;
}

TEST_F(UdpackCli, VersionIsTheProjectVersion) {
  // The expected number is compiled in from the project's build, so the test needs no change for a
  // new version.
  const Result r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("udpack ") + QV_PROJECT_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

// Signing: the block udpack appends is checked by udpack against a trust
// file and agrees with the openssl command over the same byte range.
class UdpackSign : public UdpackCli {
 protected:
  // Extends the base directory with the sample package and skips the tests where no certificates
  // can be made. body_ keeps the unsigned bytes, which signing must leave as they are.
  void SetUp() override {
    UdpackCli::SetUp();
    keys_ = &qv::testing::SigningKeys::Get();
    if (!keys_->Ok()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    CreateSample();
    body_ = ReadWholeFile(dir_ / "ud-sample");
  }
  Result Sign(const std::string& signer, const std::string& out,
              const std::string& in = "ud-sample") {
    // The key set holds each certificate and its key under one stem, so a signer's name is enough
    // for both options.
    std::vector<std::string> args = {
        "sign", "--cert", *keys_ / (signer + ".pem"), "--key", *keys_ / (signer + ".key"), "-o",
        out,    in};
    // The "signer" certificate comes from an intermediate, which has to travel in the block for a
    // root to be reached. Position 5 lies after "sign" and the two option pairs, so --chain lands
    // in front of -o.
    if (signer == "signer") args.insert(args.begin() + 5, {"--chain", *keys_ / "inter.pem"});
    return Run(args);
  }
  // The lines under "signature: ..." for a block signed with the
  // certificate `cert`, as the openssl command prints its fields, with the
  // signing time as MaskedTime leaves it.
  static std::string SignerLines(const std::string& cert) {
    // The fields come from the openssl command and not from udpack, so this is a comparison of two
    // programs. RFC2253 selects the form of name that udpack prints.
    return "  issuer: " + X509Field(cert, "-issuer -nameopt RFC2253") +
           "\n  serial: " + X509Field(cert, "-serial") +
           "\n  sha256 fingerprint: " + X509Field(cert, "-fingerprint -sha256") +
           "\n  signing time: TIME (the signer's clock)\n";
  }
  static std::string X509Field(const std::string& cert, const std::string& option) {
    std::string text;
    if (FILE* out =
            ::popen(("openssl x509 -noout " + option + " -in '" + cert + "'").c_str(), "r")) {
      char buffer[512];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
      ::pclose(out);
    }
    // openssl prints "label=value". Only the first "=" is the label's; an issuer has more in its
    // value. For "serial=0A" with its line feed, eq is 6 and the line feed is at 9, so 9 - 6 - 1 =
    // 2 characters are taken.
    const size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(eq + 1, text.find('\n') - eq - 1);
  }
  // `text` with a signing time of this hour or the next (UTC), in the text
  // or the JSON form, as "TIME".
  static std::string MaskedTime(std::string text) {
    // The hour is formatted in UTC because the stamp ends in "Z"; the host's time zone plays no
    // part.
    const time_t now = ::time(nullptr), next = now + 3600;
    struct tm when {};
    char hour[16] = {}, nextHour[16] = {};
    std::strftime(hour, sizeof hour, "%Y-%m-%dT%H", ::gmtime_r(&now, &when));
    std::strftime(nextHour, sizeof nextHour, "%Y-%m-%dT%H", ::gmtime_r(&next, &when));
    for (const std::string marker : {"signing time: ", "\"signing_time\":\""}) {
      const size_t at = text.find(marker);
      // A stamp has 20 characters, in the form YYYY-MM-DDTHH:MM:SSZ. Text that is too short for
      // one is left alone, which also keeps substr and replace within bounds.
      if (at == std::string::npos || text.size() < at + marker.size() + 20) continue;
      const std::string stamp = text.substr(at + marker.size(), 20);
      // Compares the part up to the hour. A time outside that range stays in the text, and the
      // comparison with "TIME" then fails, so a wrong clock value is not hidden.
      if ((stamp.rfind(hour, 0) == 0 || stamp.rfind(nextHour, 0) == 0) && stamp.back() == 'Z') {
        text.replace(at + marker.size(), 20, "TIME");
      }
    }
    return text;
  }
  const qv::testing::SigningKeys* keys_ = nullptr;
  std::string body_;
};

TEST_F(UdpackSign, SignedPackageVerifiesAgainstItsRootOnlyAndReadsAsBefore) {
  // A key that others can read would draw a warning, and the check after signing expects none.
  ASSERT_EQ(::chmod((*keys_ / "signer.key").c_str(), 0600), 0);
  const Result signedRun = Sign("signer", "ud-signed");
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  EXPECT_EQ(signedRun.err.find("private key"), std::string::npos) << signedRun.err;
  const std::string signedBytes = ReadWholeFile(dir_ / "ud-signed");
  ASSERT_GT(signedBytes.size(), body_.size());
  // Signing appends: the package comes first, byte for byte, then the block and the trailer.
  EXPECT_EQ(signedBytes.compare(0, body_.size(), body_), 0);
  // The file ends in 12 bytes: these 8 characters, then the block's length in 4.
  EXPECT_EQ(signedBytes.compare(signedBytes.size() - 12, 8, "QVUDSIG1"), 0);

  // Without --trust the signer is named but not vouched for, and the status is 0. With it a
  // signature is required: a package without a block fails just as one from a foreign signer does.
  // A trust file that is not there is a command line error, status 2.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"no trust file",
       {"verify", "ud-signed"},
       0,
       "OK: 3 entries\nsignature: present, signer CN=Release Signer,O=Maker, not checked\n" +
           SignerLines(*keys_ / "signer.pem"),
       ""},
      {"its root",
       {"verify", "--trust", *keys_ / "root.pem", "ud-signed"},
       0,
       "OK: 3 entries\nsignature: verified, signer CN=Release Signer,O=Maker\n" +
           SignerLines(*keys_ / "signer.pem"),
       ""},
      {"another root",
       {"verify", "--trust=" + (*keys_ / "other.pem"), "ud-signed"},
       1,
       "",
       "udpack: ud-signed: signature: the signer is not trusted: "},
      {"unsigned package",
       {"verify", "--trust", *keys_ / "root.pem", "ud-sample"},
       1,
       "",
       "udpack: ud-sample: signature: no signature block\n"},
      {"missing trust file",
       {"verify", "--trust", "missing.pem", "ud-signed"},
       2,
       "",
       "udpack verify: missing.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(MaskedTime(r.out), c.out);
    // Device warnings for the small sample come first.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const Result json = Run({"verify", "--json", "--trust", *keys_ / "root.pem", "ud-signed"});
  const std::string signer = *keys_ / "signer.pem";
  // The JSON form gives the issuer, serial and fingerprint as separate values that equal those in
  // the text form.
  EXPECT_NE(
      MaskedTime(json.out).find(
          "\"signature\":{\"state\":\"present\",\"signer\":\"CN=Release Signer,O=Maker\","
          "\"checked\":true,\"verified\":true,\"error\":null,\"issuer\":\"CN=Test-Intermediate\",\"serial\":\"" +
          X509Field(signer, "-serial") + "\",\"fingerprint_sha256\":\"" +
          X509Field(signer, "-fingerprint -sha256") + "\",\"signing_time\":\"TIME\"}"),
      std::string::npos)
      << json.out;
  const Result info = Run({"info", "ud-signed"});
  EXPECT_NE(MaskedTime(info.out).find(
                "\nsignature: present, signer CN=Release Signer,O=Maker, not checked\n" +
                SignerLines(signer)),
            std::string::npos)
      << info.out;
  const Result infoJson = Run({"info", "--json", "ud-signed"});
  EXPECT_NE(infoJson.out.find("\"fingerprint_sha256\":\"" +
                              X509Field(signer, "-fingerprint -sha256") + "\""),
            std::string::npos)
      << infoJson.out;
  // diff tells the block apart from other bytes after the last entry.
  const Result diff = Run({"diff", "ud-sample", "ud-signed"});
  EXPECT_EQ(diff.status, 1);
  // The length of the block is left out, since it depends on the certificates and the signature.
  EXPECT_EQ(diff.out.rfind("after the last entry: nothing -> a signature block of ", 0), 0u)
      << diff.out;
  // The reader stops at the last entry: extraction ignores the block.
  ASSERT_EQ(Run({"extract", "ud-signed", "2", "db"}).status, 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "db"), std::string(2500, 'd'));
}

TEST_F(UdpackSign, AgreesWithOpensslCmsOverTheSameBytes) {
  ASSERT_EQ(Sign("signer", "ud-signed").status, 0);
  const std::string signedBytes = ReadWholeFile(dir_ / "ud-signed");
  // The block is found from the end of the file: the trailer has a fixed size, and its length
  // field says how far back the block begins.
  const size_t trailer = signedBytes.size() - 12;
  // The length is stored with the highest byte first: 00 00 06 A4 gives 6 * 256 + 164 = 1700. The
  // casts keep bytes of 0x80 and above from turning negative where char is signed.
  const size_t length = static_cast<unsigned char>(signedBytes[trailer + 8]) << 24 |
                        static_cast<unsigned char>(signedBytes[trailer + 9]) << 16 |
                        static_cast<unsigned char>(signedBytes[trailer + 10]) << 8 |
                        static_cast<unsigned char>(signedBytes[trailer + 11]);
  // Package, block and trailer account for the whole file, so there is no padding between them.
  // The two pieces cut out below depend on it.
  ASSERT_EQ(body_.size() + length + 12, signedBytes.size());
  WriteWholeFile(dir_ / "content", signedBytes.substr(0, body_.size()));
  WriteWholeFile(dir_ / "block.der", signedBytes.substr(body_.size(), length));
  // The block does not contain the signed bytes, so they are passed with -content. -binary stops
  // openssl from converting line ends, which would change the digest. -purpose any lifts its usual
  // demand for an e-mail signing certificate.
  const std::string verify = "openssl cms -verify -binary -inform DER -in " + dir_ / "block.der" +
                             " -content " + dir_ / "content" +
                             " -purpose any -out /dev/null -CAfile ";
  EXPECT_EQ(std::system((verify + *keys_ / "root.pem" + " 2>/dev/null").c_str()), 0);
  // The foreign root makes sure that openssl checks the chain at all; udpack has to refuse it as
  // well.
  EXPECT_NE(std::system((verify + *keys_ / "other.pem" + " 2>/dev/null").c_str()), 0);
  EXPECT_NE(Run({"verify", "--trust", *keys_ / "other.pem", "ud-signed"}).status, 0);
}

TEST_F(UdpackSign, SigningInPlaceReplacesTheBlockAndAFailureChangesNothing) {
  ASSERT_EQ(Sign("signer", "ud-sample").status, 0);
  const std::string once = ReadWholeFile(dir_ / "ud-sample");
  // Input and output are one file, and it already has a block from another signer.
  ASSERT_EQ(Sign("stranger", "ud-sample").status, 0);
  const std::string twice = ReadWholeFile(dir_ / "ud-sample");
  EXPECT_EQ(twice.compare(0, body_.size(), body_), 0);
  EXPECT_EQ(twice.rfind("QVUDSIG1"), twice.size() - 12);
  // The first and the last match are the same, so the marker is in the file once: the old block
  // was removed and not signed over. The new signer's root then accepts the package.
  EXPECT_EQ(twice.find("QVUDSIG1"), twice.rfind("QVUDSIG1"));
  EXPECT_EQ(Run({"verify", "--trust", *keys_ / "other.pem", "ud-sample"}).status, 0);

  // A key that is not the certificate's: refused, the output untouched.
  const Result wrong = Run({"sign", "--cert", *keys_ / "signer.pem", "--key",
                            *keys_ / "stranger.key", "-o", "ud-sample", "ud-sample"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("does not belong to the certificate"), std::string::npos) << wrong.err;
  // Compared with the bytes from before the run, as the output named here is also the input.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud-sample"), twice);
  // Shows that the second signing did change the file, so the equality above is not one of files
  // that were alike from the start.
  EXPECT_NE(once, twice);
}

TEST_F(UdpackSign, KeyOthersCanReadGetsAWarningAndOptionsAreChecked) {
  ASSERT_EQ(::chmod((*keys_ / "stranger.key").c_str(), 0644), 0);
  const Result r = Sign("stranger", "ud-out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the private key can be read by other users"), std::string::npos) << r.err;
  // Put back because the key file lies outside this test's own directory.
  ASSERT_EQ(::chmod((*keys_ / "stranger.key").c_str(), 0600), 0);
  // In turn: no certificate and key, no output, and a certificate file that does not exist. All
  // end with status 2 before a package is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", "-o", "x", "ud-sample"},
        {"sign", "--cert", *keys_ / "signer.pem", "--key", *keys_ / "signer.key", "ud-sample"},
        {"sign", "--cert", "missing.pem", "--key", *keys_ / "signer.key", "-o", "x",
         "ud-sample"}}) {
    EXPECT_EQ(Run(args).status, 2);
  }
  EXPECT_FALSE(PathExists(dir_ / "x"));
}

TEST_F(UdpackSign, KeysFromStoreUrisWithPassphrasesFromTheOpensslSources) {
  // Looked for in the output of every run below, so it has to be a text that no message would
  // contain by chance.
  const std::string passphrase = "Xq7-passphrase";
  const std::string key = dir_ / "encrypted.key";
  // Makes an encrypted copy of the signer's key; the certificate and its chain stay the same, so
  // the result can be checked against the usual root.
  ASSERT_EQ(std::system(("openssl pkey -in '" + *keys_ / "signer.key" +
                         "' -aes256 -passout pass:" + passphrase + " -out '" + key + "'")
                            .c_str()),
            0);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  WriteWholeFile(dir_ / "passphrase", passphrase + "\n");
  const struct {
    const char* name;
    std::string key;
    std::string passin;
    int status;
    const char* err;
  } cases[] = {
      {"file URI, pass:", "file:" + key, "pass:" + passphrase, 0, ""},
      {"path, env:", key, "env:QV_TEST_PASSPHRASE", 0, ""},
      {"file URI with a host, file:", "file://localhost" + key, "file:passphrase", 0, ""},
      {"no source and no terminal", key, "", 1,
       "it needs a passphrase or PIN and there is no terminal to ask on (give it with --passin"},
      {"wrong passphrase", key, "pass:not-the-one", 1, "wrong passphrase or PIN"},
      {"unknown source form", key, passphrase, 2, "--passin: the passphrase source is none of"},
      {"missing file URI", "file:" + dir_ / "missing.key", "", 2, "missing.key: No such file"},
      {"a store nobody serves", "nosuch-store:key", "", 1,
       "cannot open the private key nosuch-store:key"},
  };
  RunOptions options;
  // Set for all rows, but read only where the source names the variable; the row without a source
  // is still refused.
  options.env = {"QV_TEST_PASSPHRASE=" + passphrase};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "ud-out").c_str());
    std::vector<std::string> args = {"sign",
                                     "--cert",
                                     *keys_ / "signer.pem",
                                     "--chain",
                                     *keys_ / "inter.pem",
                                     "--key",
                                     c.key,
                                     "-o",
                                     "ud-out",
                                     "ud-sample"};
    // Position 7 is right after the value of --key. An empty passin leaves the option out, which
    // is not the same as giving it an empty value.
    if (!c.passin.empty()) args.insert(args.begin() + 7, {"--passin", c.passin});
    const Result r = Run(args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Both streams are searched, for the successful runs as well as for the refused ones.
    EXPECT_EQ((r.out + r.err).find(passphrase), std::string::npos) << r.err;
    // OpenSSL's error stack is not what a missing terminal shows.
    if (std::string(c.err).find("no terminal") != std::string::npos) {
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    }
    // ud-out was removed before the run, so a file here comes from this row.
    EXPECT_EQ(PathExists(dir_ / "ud-out"), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(Run({"verify", "--trust", *keys_ / "root.pem", "ud-out"}).status, 0);
    }
  }
}

// The detached route: the signed bytes go out, a block made elsewhere comes
// back and is checked as the device checks it before it is appended.
class UdpackAttach : public UdpackSign {
 protected:
  // `openssl cms -sign` over `content` with the key and certificate of
  // `signer` (a name of the key set, or a path stem) and `extra` options.
  bool OpensslSign(const std::string& content, const std::string& stem, const std::string& extra,
                   const std::string& out) {
    // Runs in the test's directory, so content, out and a relative stem are found there. The
    // result holds the signature without the content, as a block must, and -binary makes the
    // digest cover the bytes unchanged. The intermediate goes along so that a root can be reached.
    const std::string command =
        "cd '" + dir_.Path() + "' && openssl cms -sign -binary -outform DER -in " + content +
        " -signer '" + stem + ".pem' -inkey '" + stem + ".key' -certfile '" + *keys_ / "inter.pem" +
        "' " + extra + " -out " + out + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(UdpackAttach, ExportedBytesSignedElsewhereAttachAsUdpackWouldSign) {
  // The exported bytes are taken from a package that is already signed, and attach is given the
  // same one, so both have to leave the old block aside.
  ASSERT_EQ(Sign("signer", "ud-signed").status, 0);
  // The bytes a block covers, from a signed package too: its block is not part.
  const Result exported = Run({"sign", "--export-content", "content", "ud-signed"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  // The export is exactly the unsigned package: neither block nor trailer is part of what is
  // signed.
  EXPECT_EQ(ReadWholeFile(dir_ / "content"), body_);
  ASSERT_TRUE(OpensslSign("content", *keys_ / "signer", "-md sha256", "block.der"));
  const Result attached = Run({"attach", "--block", "block.der", "--trust", *keys_ / "root.pem",
                               "-o", "ud-attached", "ud-signed"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(attached.out, "");
  const std::string block = ReadWholeFile(dir_ / "block.der");
  const uint32_t n = static_cast<uint32_t>(block.size());
  // Builds the trailer by hand, highest byte first; each cast keeps the lowest 8 bits of the
  // shifted length. For n = 1700, which is 0x6A4, the bytes are 00 00 06 A4.
  const std::string trailer = std::string("QVUDSIG1") + static_cast<char>(n >> 24) +
                              static_cast<char>(n >> 16) + static_cast<char>(n >> 8) +
                              static_cast<char>(n);
  // attach adds nothing of its own beyond the trailer, and the block goes in as openssl wrote it.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud-attached"), body_ + block + trailer);
  const Result verified = Run({"verify", "--trust", *keys_ / "root.pem", "ud-attached"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("signature: verified, signer CN=Release Signer,O=Maker\n"),
            std::string::npos);
  // In place, as sign does.
  EXPECT_EQ(Run({"attach", "--block", "block.der", "-o", "ud-signed", "ud-signed"}).status, 0);
  // The package had a block before. The result equals the one written to a new file, so the old
  // block was replaced.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud-signed"), body_ + block + trailer);
}

// Each block is wrong in one respect and otherwise well made, so the reason given can be traced to
// that respect. The checks on the form, the bytes and the certificate's use also run without
// --trust.
TEST_F(UdpackAttach, BlocksTheDeviceWouldRefuseAreRefusedWithItsReason) {
  ASSERT_EQ(Run({"sign", "--export-content", "content", "ud-sample"}).status, 0);
  // Another package's bytes.
  ASSERT_EQ(Run({"create", "-o", "ud-other", "fs-validator"}).status, 0);
  ASSERT_EQ(Run({"sign", "--export-content", "other-content", "ud-other"}).status, 0);
  // A TLS client certificate of the same hierarchy.
  WriteWholeFile(
      dir_ / "client.ext",
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");
  // Makes a key and request and has the intermediate issue the certificate, so its chain is as
  // good as the signer's. What differs is its permitted use, client authentication.
  ASSERT_EQ(
      std::system(
          ("cd '" + dir_.Path() +
           "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key"
           " -subj /CN=Client -out client.csr 2>/dev/null && openssl x509 -req -in client.csr -CA '" +
           *keys_ / "inter.pem" + "' -CAkey '" + *keys_ / "inter.key" +
           "' -CAcreateserial -days 30 -extfile client.ext -out client.pem 2>/dev/null")
              .c_str()),
      0);
  const std::string signer = *keys_ / "signer";
  ASSERT_TRUE(OpensslSign("other-content", signer, "-md sha256", "other.der"));
  ASSERT_TRUE(OpensslSign("content", dir_ / "client", "-md sha256", "client.der"));
  ASSERT_TRUE(OpensslSign("content", signer, "-md sha256 -noattr", "noattr.der"));
  // A faultless block: in the table it is refused only because the trust file holds another root.
  ASSERT_TRUE(OpensslSign("content", signer, "-md sha256", "good.der"));
  WriteWholeFile(dir_ / "garbage.der", std::string(300, 'g'));
  const struct {
    const char* name;
    const char* block;
    std::vector<std::string> trust;
    const char* reason;
  } cases[] = {
      {"another package's bytes",
       "other.der",
       {},
       "the signature does not match the package's bytes"},
      {"a TLS client certificate", "client.der", {}, "codeSigning"},
      {"no signed attributes", "noattr.der", {}, "the signature has no signed attributes"},
      {"not CMS", "garbage.der", {}, "the signature block is not a CMS structure"},
      {"a root that did not issue it",
       "good.der",
       {"--trust", *keys_ / "other.pem"},
       "the signer is not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"attach", "--block", c.block, "-o", "ud-out", "ud-sample"};
    // Position 3 lies after "--block" and its value. For an empty list this inserts nothing.
    args.insert(args.begin() + 3, c.trust.begin(), c.trust.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    // The message names the block's file and not the package, as it is the block that is refused.
    EXPECT_NE(r.err.find(std::string("udpack: ") + c.block + ": refused: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(dir_ / "ud-out"));
  }
  // What the command line cannot carry out.
  WriteWholeFile(dir_ / "empty.der", "");
  // One byte over the limit: 256 * 1024 = 262144 is the most a device reads.
  WriteWholeFile(dir_ / "huge.der", std::string(256 * 1024 + 1, 'h'));
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } usage[] = {
      {{"attach", "-o", "ud-out", "ud-sample"}, 2, "--block BLOCK is required"},
      {{"attach", "--block", "good.der", "ud-sample"}, 2, "-o OUT is required"},
      {{"attach", "--block", "missing.der", "-o", "ud-out", "ud-sample"},
       2,
       "missing.der: No such file"},
      {{"attach", "--block", ".", "-o", "ud-out", "ud-sample"}, 2, "not a regular file"},
      {{"attach", "--block", "empty.der", "-o", "ud-out", "ud-sample"}, 1, "the block is 0 bytes"},
      {{"attach", "--block", "huge.der", "-o", "ud-out", "ud-sample"},
       1,
       "a device reads 1 to 262144"},
      {{"sign", "--export-content", "x", "--key", "k", "ud-sample"}, 2, "takes no other option"},
  };
  for (const auto& c : usage) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The outputs named in all the refused runs, including the export, were not created.
  EXPECT_FALSE(PathExists(dir_ / "ud-out"));
  EXPECT_FALSE(PathExists(dir_ / "x"));
}

TEST_F(UdpackAttach, KeyInASoftwareTokenSignsThroughTheDetachedRoute) {
  const qv::testing::SoftwareToken& token = qv::testing::SoftwareToken::Get();
  // The token needs software that not every host has, so its absence skips the test and reports
  // why.
  if (!token.Ok()) GTEST_SKIP() << token.Why();
  ASSERT_EQ(Run({"sign", "--export-content", "content", "ud-sample"}).status, 0);
  // The token signs; the key is in no file.
  ASSERT_TRUE(token.Openssl("cms -sign -binary -md sha256 -engine pkcs11 -keyform engine -inkey '" +
                                qv::testing::SoftwareToken::KeyUri() + "' -signer '" +
                                token.Certificate() + "' -certfile '" + *keys_ / "inter.pem" +
                                "' -in '" + dir_ / "content" + "' -outform DER -out '" +
                                dir_ / "token.der" + "'",
                            dir_ / "openssl.log"))
      << ReadWholeFile(dir_ / "openssl.log");
  // udpack sees nothing but the finished block here. It does not have to know that the key was in
  // a token.
  const Result attached = Run({"attach", "--block", "token.der", "--trust", *keys_ / "root.pem",
                               "-o", "ud-token", "ud-sample"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  const Result verified = Run({"verify", "--trust", *keys_ / "root.pem", "ud-token"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // The certificate is the token's own, so signer, serial and fingerprint differ from the other
  // tests; it chains to the same root through the intermediate.
  EXPECT_EQ(MaskedTime(verified.out),
            "OK: 3 entries\nsignature: verified, signer CN=Token Signer,O=Maker\n" +
                SignerLines(token.Certificate()));
}

// The README's openssl check: the lines between its markers, run by the
// shell with PKG and TRUST set, in `dir`. True when it prints its verdict.
bool ReadmeOpensslCheckAccepts(const std::string& dir, const std::string& package,
                               const std::string& trust) {
  // Takes the commands from the README itself, so the documentation cannot drift away from what is
  // tested.
  const std::string readme = ReadWholeFile(QV_README_PATH);
  const std::string begin = "# openssl-check: begin\n";
  const size_t from = readme.find(begin);
  // If the first marker is missing, from is npos, and a search from there finds nothing, so the
  // check of to covers both markers.
  const size_t to = readme.find("# openssl-check: end", from);
  EXPECT_NE(to, std::string::npos) << "the README has no openssl check";
  if (to == std::string::npos) return false;
  // The slice starts after the first marker's line and ends before the second marker; both are
  // shell comments and would do no harm, but are not needed.
  WriteWholeFile(dir + "/check.sh", readme.substr(from + begin.size(), to - from - begin.size()));
  qv::testing::ChildOptions options;
  options.cwd = dir;
  options.alarmSeconds = 20;
  options.env = {"PKG=" + package, "TRUST=" + trust};
  qv::testing::Child child;
  std::string error;
  if (!child.Start({"/bin/sh", dir + "/check.sh"}, options, error)) {
    ADD_FAILURE() << error;
    return false;
  }
  const qv::testing::ChildResult done = child.Wait();
  // Status and output must both fit: a script that stops quietly with 0 or prints more than the
  // verdict does not count as acceptance.
  return done.exited && done.status == 0 && done.out == "signature: verified\n";
}

// The signing-policy table, each block made by the openssl command: udpack
// verify --trust gives the device's verdict and reason, and so (where OpenSSL
// 3.0 can say it) does the README's openssl check.
TEST_F(UdpackSign, PolicyTableAgreesWithTheDeviceAndTheReadmesOpensslCheck) {
  for (const qv::testing::SigningCase& c : qv::testing::SigningCases()) {
    SCOPED_TRACE(c.name);
    const std::string package = dir_ / (std::string("ud-") + c.name);
    // Starts from the unsigned bytes for each row, since AppendOpensslSignature adds to the file
    // it is given.
    WriteWholeFile(package, body_);
    ASSERT_TRUE(qv::testing::AppendOpensslSignature(package, c));
    const Result r = Run({"verify", "--trust", *keys_ / c.trust, package});
    const std::string prefix = "udpack: " + package + ": signature: ";
    // A null reason marks a row that must be accepted; any other is the device's own text for the
    // refusal.
    if (c.reason == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\nsignature: verified, signer "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      // Device warnings for the small sample can stand before the signature's line, so the prefix
      // is searched for and the text after it, without the line feed, is taken as the reason.
      const size_t at = r.err.find(prefix);
      ASSERT_NE(at, std::string::npos) << r.err;
      std::string reason = r.err.substr(at + prefix.size());
      if (!reason.empty() && reason.back() == '\n') reason.pop_back();
      EXPECT_TRUE(qv::testing::ReasonMatches(c.reason, reason)) << reason;
    }
    const bool opensslAccepts = ReadmeOpensslCheckAccepts(dir_.Path(), package, *keys_ / c.trust);
    // Some rows are beyond what the openssl command can judge. For those the README's check is run
    // but its verdict is not compared.
    if (c.opensslAgrees) {
      EXPECT_EQ(opensslAccepts, c.reason == nullptr);
    }
  }
}

// udpack sign refuses what a device would refuse, before writing anything,
// and warns where the block would not reach the anchor.
TEST_F(UdpackSign, RefusesCertificatesTheDeviceRefusesAndWarnsOfAMissingChain) {
  for (const qv::testing::SigningCase& c : qv::testing::SigningCases()) {
    // The rows about the certificates, not the block's form or the trust file.
    if (c.reason == nullptr || *c.options != '\0' || std::string(c.trust) != "root.pem") continue;
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sign",
                                     "--cert",
                                     *keys_ / (std::string(c.signer) + ".pem"),
                                     "--key",
                                     *keys_ / (std::string(c.signer) + ".key"),
                                     "-o",
                                     "ud-out",
                                     "ud-sample"};
    // A row without a chain gives no --chain at all. The option goes right after "sign".
    if (*c.chain != '\0') args.insert(args.begin() + 1, {"--chain", *keys_ / c.chain});
    const Result r = Run(args);
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "udpack: ";
    // Searches from the end, because the warning about a missing chain can come before the
    // refusal; the reason is in the last message.
    const size_t at = r.err.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string reason = r.err.substr(at + prefix.size());
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    EXPECT_TRUE(qv::testing::ReasonMatches(c.reason, reason)) << reason;
    EXPECT_FALSE(PathExists(dir_ / "ud-out"));
  }
  // The same signer that the device accepts with its intermediate: leaving out the chain is a
  // warning with status 0, since a trust file could hold the intermediate itself.
  const Result noChain = Run({"sign", "--cert", *keys_ / "signer.pem", "--key",
                              *keys_ / "signer.key", "-o", "ud-out", "ud-sample"});
  EXPECT_EQ(noChain.status, 0) << noChain.err;
  EXPECT_NE(noChain.err.find(
                "udpack: warning: " + *keys_ / "signer.pem" +
                ": no --chain given, so the block carries the signer alone and only a device whose "
                "trust file holds its issuer (CN=Test-Intermediate) itself will accept it"),
            std::string::npos)
      << noChain.err;
  const Result selfSigned =
      Run({"sign", "--cert", *keys_ / "signer.pem", "--key", *keys_ / "signer.key", "--chain",
           *keys_ / "inter.pem", "-o", "ud-out", "ud-sample"});
  // With the intermediate given, the warning must be gone, so it depends on the option and not on
  // the certificate.
  EXPECT_EQ(selfSigned.err.find("no --chain"), std::string::npos) << selfSigned.err;
}

// The trust file is read by the device's rules, but for its owner and links.
TEST_F(UdpackSign, TrustFilesThatAreNotSmallRegularFilesAreRefused) {
  ASSERT_EQ(Sign("signer", "ud-signed").status, 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
  // Begins with the right root and is filled up with line feeds, so it is the size that gets it
  // refused and not what it contains. 1024 * 1024 is the limit, and the certificate's own bytes
  // take the file past it.
  WriteWholeFile(dir_ / "large.pem",
                 ReadWholeFile(*keys_ / "root.pem") + std::string(1024 * 1024, '\n'));
  ASSERT_EQ(::symlink((*keys_ / "root.pem").c_str(), (dir_ / "link.pem").c_str()), 0);
  // The link is followed and the file behind it judged, so a FIFO is recognised through a link as
  // well.
  ASSERT_EQ(::symlink("fifo.pem", (dir_ / "fifo-link.pem").c_str()), 0);
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"fifo.pem", "not a regular file"},
      {"fifo-link.pem", "not a regular file"},
      {"large.pem", "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = Run({"verify", "--trust", c.file, "ud-signed"});
    // The trust file exists but is not acceptable: status 1, unlike the 2 for one that is missing.
    // For the FIFOs it also shows that the run did not block.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(c.file) + ": the trust file is " + c.reason),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
