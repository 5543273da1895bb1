// Signing keys for the workstation tools: passphrase sources in the openssl
// command's forms, keys from files and store URIs, and no prompt where
// nobody can answer one.
#include "tools/common/signing_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/signing_keys.h"
#include "tools/common/passphrase.h"

namespace {

using qv::testing::TempDir;
using qv::testing::WriteWholeFile;
using namespace qv::tools;

// Searched for in messages and terminal output below, so it has to be a text that no ordinary
// message contains.
const char kPassphrase[] = "s3cret-Phrase";

// Standard input replaced for the scope (a pseudo-terminal, /dev/null), so
// that the test does not depend on how it was started.
class StandardInputAs {
 public:
  // Saves the old descriptor 0 before replacing it. dup2 makes a copy, so the caller may close fd
  // while the object lives.
  explicit StandardInputAs(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StandardInputAs() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StandardInputAs(const StandardInputAs&) = delete;
  StandardInputAs& operator=(const StandardInputAs&) = delete;

 private:
  int saved_;
};

// Checks the form of the source text alone: "env:X" and "file:p" pass without the variable or file
// being there. Empty names, a negative or non-numeric descriptor and one too large for an int are
// refused, while "pass:" with nothing after it is a valid, empty passphrase.
TEST(PassphraseSource, FormsOfTheOpensslCommandAreAcceptedAndNothingElse) {
  const struct {
    const char* source;
    bool ok;
  } cases[] = {
      {"pass:", true}, {"pass:x", true},     {"env:X", true}, {"file:p", true},
      {"fd:3", true},  {"stdin", true},      {"env:", false}, {"file:", false},
      {"fd:", false},  {"fd:-1", false},     {"fd:x", false}, {"fd:99999999999", false},
      {"", false},     {kPassphrase, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string reason;
    EXPECT_EQ(qv::tools::CheckPassphraseSource(c.source, reason), c.ok);
    // A passphrase given without "pass:" is not echoed back.
    EXPECT_EQ(reason.find(kPassphrase), std::string::npos) << reason;
  }
}

// Every source that works yields the same passphrase, without its line end and without the second
// line.
TEST(PassphraseSource, ReadsTheFirstLineOnlyAndRefusesWhatItCannotRead) {
  TempDir dir;
  WriteWholeFile(dir / "pass", std::string(kPassphrase) + "\nsecond line\n");
  // One byte over the limit: 1024 against the 1023 named in the expected message.
  WriteWholeFile(dir / "long", std::string(Secret::kMaxLength + 1, 'x'));
  ::setenv("QV_TEST_PASSPHRASE", kPassphrase, 1);
  ::unsetenv("QV_TEST_UNSET");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The text after the line feed is there to show how far the reader goes.
  const std::string piped = std::string(kPassphrase) + "\nleft for the next reader";
  ASSERT_EQ(::write(pipeFds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(pipeFds[1]);

  // The expected reasons are parts of messages, since the full text can also carry a path or a
  // system error.
  const struct {
    std::string source;
    bool ok;
    const char* reason;
  } cases[] = {
      {std::string("pass:") + kPassphrase, true, ""},
      {"env:QV_TEST_PASSPHRASE", true, ""},
      {"file:" + dir / "pass", true, ""},
      {"fd:" + std::to_string(pipeFds[0]), true, ""},
      {"env:QV_TEST_UNSET", false, "QV_TEST_UNSET is not set"},
      {"file:" + dir / "missing", false, "cannot open the passphrase file"},
      {"file:" + dir.Path(), false, "Is a directory"},
      {"file:" + dir / "long", false, "longer than 1023 bytes"},
      {"fd:987", false, "descriptor 987: it is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Secret secret;
    std::string reason;
    ASSERT_EQ(qv::tools::ReadPassphrase(c.source, secret, reason), c.ok) << reason;
    if (c.ok) {
      EXPECT_EQ(std::string(secret.Data(), secret.Size()), kPassphrase);
    } else {
      // A refused source leaves no partial passphrase behind, even when the file was opened and
      // found too long.
      EXPECT_EQ(secret.Size(), 0u);
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
  char rest[64] = {};
  // Bytes taken from a pipe cannot be put back, so finding the rest complete proves that the
  // reader stopped right after the first line feed.
  EXPECT_EQ(std::string(rest, ::read(pipeFds[0], rest, sizeof rest)), "left for the next reader");
  ::close(pipeFds[0]);
}

// Gives each test a plain key and the same key encrypted under kPassphrase in its own directory.
class SigningKeyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = &qv::testing::SigningKeys::Get();
    if (!keys_->Ok()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    plain_ = *keys_ / "signer.key";
    encrypted_ = dir_ / "encrypted.key";
    // The paths are quoted for the shell; kPassphrase needs no quotes as it has no character
    // special to it.
    const std::string command = "openssl pkey -in '" + plain_ +
                                "' -aes256 -passout pass:" + kPassphrase + " -out '" + encrypted_ +
                                "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    WriteWholeFile(dir_ / "pass", std::string(kPassphrase) + "\n");
  }
  const qv::testing::SigningKeys* keys_ = nullptr;
  TempDir dir_;
  std::string plain_, encrypted_;
};

TEST_F(SigningKeyLoad, FilesAndFileUrisWithEveryPassphraseSource) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // /dev/null is no terminal, so a key that needs a passphrase must be refused instead of
  // prompting. The descriptor can be closed at once because the object works on its own copy.
  StandardInputAs noTerminal(null);
  ::close(null);
  ::setenv("QV_TEST_PASSPHRASE", kPassphrase, 1);
  // The first four rows name one plain file in the forms accepted for it; the next three open the
  // encrypted key through pass:, env: and file:. The rest fail, and reason is then a part of the
  // message expected.
  const struct {
    std::string key;
    std::string passin;
    bool ok;
    const char* reason;
  } cases[] = {
      {plain_, "", true, ""},
      {"file:" + plain_, "", true, ""},
      {"file://" + plain_, "", true, ""},
      {"file://localhost" + plain_, "", true, ""},
      {encrypted_, std::string("pass:") + kPassphrase, true, ""},
      {"file:" + encrypted_, "env:QV_TEST_PASSPHRASE", true, ""},
      {encrypted_, "file:" + dir_ / "pass", true, ""},
      {encrypted_, "pass:not-it", false, "wrong passphrase or PIN"},
      // Nobody to ask: a plain refusal that says what to do, not OpenSSL's
      // error stack.
      {encrypted_, "", false,
       "needs a passphrase or PIN and there is no terminal to ask on (give it with --passin"},
      {encrypted_, "env:QV_TEST_UNSET", false, "QV_TEST_UNSET is not set"},
      {dir_ / "missing.key", "", false, "cannot open the private key"},
      {*keys_ / "signer.pem", "", false, "no private key there"},
      {"nosuch-scheme:thing", "", false, "nosuch-scheme:thing"},
  };
  ::unsetenv("QV_TEST_UNSET");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.passin);
    SigningKey key;
    std::string reason;
    ASSERT_EQ(LoadSigningKey(c.key, c.passin, key, reason), c.ok) << reason;
    // The key object must be empty after a failure and filled after a success, in step with the
    // returned value.
    EXPECT_EQ(static_cast<bool>(key), c.ok);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find(kPassphrase), std::string::npos) << reason;
    if (std::string(c.reason).find("no terminal") != std::string::npos) {
      EXPECT_EQ(reason.find("error:"), std::string::npos) << reason;
    }
  }
}

// Plays a user on a pseudo-terminal: a second thread answers the prompt while this one is blocked
// in LoadSigningKey.
TEST_F(SigningKeyLoad, OnATerminalThePassphraseIsAskedOnceWithoutEcho) {
  int terminal = -1, peer = -1;
  ASSERT_EQ(::openpty(&terminal, &peer, nullptr, nullptr, nullptr), 0);
  std::string shown;
  // The person at the terminal: waits for the prompt, then types.
  std::thread person([&] {
    char buffer[256];
    // Reads until the prompt's closing ": " has arrived, in however many pieces. Typing earlier
    // could put the passphrase on the terminal while echo is still on.
    for (ssize_t n; shown.find(": ") == std::string::npos &&
                    (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<size_t>(n));
    }
    const std::string typed = std::string(kPassphrase) + "\n";
    static_cast<void>(::write(terminal, typed.data(), typed.size()));
  });
  SigningKey key;
  std::string reason;
  bool ok = false;
  {
    // Standard input goes back to the old one at the end of this block, before the terminal is
    // closed.
    StandardInputAs onTerminal(peer);
    ok = LoadSigningKey(encrypted_, "", key, reason);
  }
  // Both threads use shown without a lock, so it may be read here only after the join.
  person.join();
  ::close(peer);
  // What the terminal showed after the prompt: the line end, no echo.
  char buffer[256];
  ::fcntl(terminal, F_SETFL, O_NONBLOCK);
  // Non-blocking by now, so the loop ends with -1 when nothing is left instead of waiting for
  // more.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<size_t>(n));
  ::close(terminal);
  EXPECT_TRUE(ok) << reason;
  EXPECT_EQ(shown.find("Passphrase or PIN for " + encrypted_ + ": "), 0u) << shown;
  // The prompt starts at 0, so a match from position 1 on would be a second prompt.
  EXPECT_EQ(shown.find("Passphrase", 1), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kPassphrase), std::string::npos) << shown;
}

// An empty result means that the key is not a file. "./a:b.key" stays a path although it has a
// colon, and the scheme is matched without regard to case, as "FILE:" shows.
TEST(SigningKeyFile, PathsAndFileUrisNameTheFileOtherUrisNone) {
  const struct {
    const char* key;
    const char* file;
  } cases[] = {
      {"/etc/hostname", "/etc/hostname"},
      {"signer.key", "signer.key"},
      {"./a:b.key", "./a:b.key"},
      {"file:/k/s.pem", "/k/s.pem"},
      {"file:///k/s.pem", "/k/s.pem"},
      {"FILE://localhost/k/s.pem", "/k/s.pem"},
      {"file:s.pem", "s.pem"},
      {"pkcs11:token=qv;object=signer", ""},
      {"some-store+x.y:id", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::tools::SigningKeyFile(c.key), c.file) << c.key;
}

}  // namespace
