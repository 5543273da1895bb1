#pragma once
// Passphrases for our tools' keys, from the sources the openssl command's
// -passin takes, or asked for on a terminal. A passphrase lives only in a
// Secret, which wipes it when it goes; no function here prints one.
#include <cstddef>
#include <string>

namespace qv::tools {

// A passphrase of at most kMaxLength bytes in a buffer of its own (never
// reallocated, so never copied behind its back), wiped on destruction.
class Secret {
 public:
  static constexpr size_t kMaxLength = 1023;

  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Clear(); }

  const char* Data() const { return buffer_; }
  size_t Size() const { return length_; }
  // False, the secret left empty, when `length` is above kMaxLength.
  [[nodiscard]] bool Assign(const char* text, size_t length);
  // Appends one byte; false when full.
  [[nodiscard]] bool Append(char c);
  void Clear();

 private:
  char buffer_[kMaxLength + 1] = {};
  size_t length_ = 0;
};

// Whether `source` is in one of the forms of the openssl command's -passin:
// "pass:TEXT" (visible to other users in the process list: for tests),
// "env:VAR", "file:PATH" (its first line), "fd:N" (the first line read from
// descriptor N) or "stdin" (as "fd:0"). False with the reason otherwise.
[[nodiscard]] bool CheckPassphraseSource(const std::string& source, std::string& reason);

// Reads the passphrase that `source` names into `secret`. A line ends at
// "\n", as the openssl command ends it. False with the reason (never the
// passphrase) otherwise.
[[nodiscard]] bool ReadPassphrase(const std::string& source, Secret& secret, std::string& reason);

// Asks for a passphrase once on the terminal that standard input is, with
// echo off, showing `prompt` there. False, without asking, when standard
// input is not a terminal: nothing then waits for a person who is not there.
[[nodiscard]] bool AskOnTerminal(const std::string& prompt, Secret& secret, std::string& reason);

}  // namespace qv::tools
