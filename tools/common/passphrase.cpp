/*
 * Fills a Secret from a named source or from a terminal. ReadPassphrase has CheckPassphraseSource
 * check the form first, so its later branches can cut off the prefix untested, and then copies the
 * text or hands a descriptor to ReadLine. AskOnTerminal ends in the same ReadLine, between turning
 * echo off and putting it back. It shares the saved settings and the echo flag with a signal
 * handler, so only one prompt may run in a process at a time.
 */
#include "tools/common/passphrase.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/common/parse_number.h"
#include "utils/unique_fd.h"

namespace qv::tools {
namespace {

using upgrader::utils::UniqueFd;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The descriptor of "fd:N", or -1 when N is not a descriptor number.
int DescriptorOf(const std::string& number) {
  uint64_t value = 0;
  // The digit test is needed because ParseUnsignedNumber also takes hexadecimal: "0x3" gives -1
  // here, as does 2147483648, one above INT_MAX.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      !ParseUnsignedNumber(number, INT_MAX, value)) {
    return -1;
  }
  return static_cast<int>(value);
}

// Reads up to the first "\n" (not kept) or the end of `fd`, a byte at a time
// so that nothing after the line is consumed from a shared descriptor.
bool ReadLine(int fd, const std::string& name, Secret& secret, std::string& reason) {
  secret.Clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept first, because Clear and the building of the message may change errno.
      const int err = errno;
      secret.Clear();
      reason = "cannot read the passphrase from " + name + ": " + std::strerror(err);
      return false;
    }
    // The end of input ends the line too, so an empty file succeeds with an empty passphrase. A
    // "\r" before the "\n" stays in the secret.
    if (n == 0 || c == '\n') return true;
    if (!secret.Append(c)) {
      secret.Clear();
      reason = "the passphrase in " + name + " is longer than " +
               std::to_string(Secret::kMaxLength) + " bytes";
      return false;
    }
  }
}

// The terminal's settings while echo is off, for a signal that ends the
// program before they are put back.
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The default action is back in place before the raise, so the program still ends by the signal
// and its parent sees that. The raised signal is blocked while this handler runs and takes effect
// when it returns.
void RestoreTerminalAndDie(int signal) {
  if (gEchoOff != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

// Clearing first leaves nothing of an old passphrase when the text is refused, and makes the byte
// after the copied text zero. `text` must therefore not point into this secret's own buffer.
bool Secret::Assign(const char* text, size_t length) {
  Clear();
  if (length > kMaxLength) return false;
  std::memcpy(buffer_, text, length);
  length_ = length;
  return true;
}

bool Secret::Append(char c) {
  // The buffer is one byte longer than kMaxLength, so its last byte stays zero even with 1023
  // bytes stored.
  if (length_ >= kMaxLength) return false;
  buffer_[length_++] = c;
  return true;
}

void Secret::Clear() {
  // Wipes the whole buffer whatever length_ says. A plain memset just before destruction could be
  // optimized away.
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  length_ = 0;
}

bool CheckPassphraseSource(const std::string& source, std::string& reason) {
  if (StartsWith(source, "pass:") || source == "stdin") return true;
  if (StartsWith(source, "env:") || StartsWith(source, "file:")) {
    // "env:" has size 4 and its colon at 3, so 4 > 4 fails and the empty name is refused.
    if (source.size() > source.find(':') + 1) return true;
    reason = "'" + source + "' names no " + (source[0] == 'e' ? "variable" : "file");
    return false;
  }
  if (StartsWith(source, "fd:")) {
    if (DescriptorOf(source.substr(3)) >= 0) return true;
    reason = "'" + source + "' is not fd: and a descriptor number";
    return false;
  }
  // The text may be a passphrase given without its "pass:": it is not shown.
  reason = "the passphrase source is none of pass:TEXT, env:VAR, file:PATH, fd:N, stdin";
  return false;
}

bool ReadPassphrase(const std::string& source, Secret& secret, std::string& reason) {
  secret.Clear();
  if (!CheckPassphraseSource(source, reason)) return false;
  if (StartsWith(source, "pass:")) {
    if (secret.Assign(source.data() + 5, source.size() - 5)) return true;
    reason = "the passphrase after pass: is longer than " + std::to_string(Secret::kMaxLength) +
             " bytes";
    return false;
  }
  if (StartsWith(source, "env:")) {
    const std::string name = source.substr(4);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      reason = "the environment variable " + name + " is not set";
      return false;
    }
    if (secret.Assign(value, std::strlen(value))) return true;
    reason = "the passphrase in " + name + " is longer than " + std::to_string(Secret::kMaxLength) +
             " bytes";
    return false;
  }
  if (StartsWith(source, "file:")) {
    const std::string path = source.substr(5);
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!in) {
      const int err = errno;
      reason = "cannot open the passphrase file " + path + ": " + std::strerror(err);
      return false;
    }
    return ReadLine(in.Get(), path, secret, reason);
  }
  const int fd = source == "stdin" ? STDIN_FILENO : DescriptorOf(source.substr(3));
  const std::string name =
      source == "stdin" ? "standard input" : "descriptor " + std::to_string(fd);
  if (::fcntl(fd, F_GETFD) < 0) {
    reason = "cannot read the passphrase from " + name + ": it is not open";
    return false;
  }
  return ReadLine(fd, name, secret, reason);
}

bool AskOnTerminal(const std::string& prompt, Secret& secret, std::string& reason) {
  secret.Clear();
  struct termios settings {};
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &settings) != 0) {
    reason = "no terminal to ask on";
    return false;
  }
  // The prompt goes to that terminal itself, so that it shows even when
  // standard error is a file.
  const char* name = ::ttyname(STDIN_FILENO);
  UniqueFd terminal(name != nullptr ? ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1);
  const int out = terminal ? terminal.Get() : STDERR_FILENO;

  struct sigaction previous[sizeof kEndingSignals / sizeof kEndingSignals[0]]{};
  struct sigaction restore {};
  restore.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&restore.sa_mask);
  // Filled before the handlers go in, since the handler writes these settings back.
  gSavedTerminal = settings;
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    ::sigaction(kEndingSignals[i], &restore, &previous[i]);
  }
  struct termios quiet = settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // Set before the change: a signal between the two steps then only restores settings still in
  // force, while the other order could leave echo off after the program ends.
  gEchoOff = 1;
  bool ok = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (!ok) reason = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
  if (ok) {
    static_cast<void>(::write(out, prompt.data(), prompt.size()));
    ok = ReadLine(STDIN_FILENO, "the terminal", secret, reason);
    // The Enter that ended the passphrase was not echoed, so the line is ended here.
    static_cast<void>(::write(out, "\n", 1));
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &settings);
  gEchoOff = 0;
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    ::sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  return ok;
}

}  // namespace qv::tools
