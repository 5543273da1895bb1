#pragma once
// Small file and process helpers for devsim's set-up. Every function that
// can fail returns false and puts a one-line reason (naming the path) into
// `error`.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace qv::devsim {

// A plain decimal number (digits only, no sign or blanks) that fits 64 bits.
[[nodiscard]] bool ParseUnsignedDecimal(const std::string& text, uint64_t& value);

// The pieces of `text` between `separator`s, empty ones included; a
// separator at the end does not start another piece ("a\n\nb\n" gives "a",
// "", "b").
std::vector<std::string> SplitAt(const std::string& text, char separator);

// "text: strerror(err)".
std::string ErrnoText(const std::string& text, int err);

// "SIGKILL" for 9; the number alone for one without a name.
std::string SignalName(int signo);

// While it lives, SIGINT and SIGTERM go to `handler`, without SA_RESTART so
// that a wait wakes up; Restore (and the end of its life) puts the old
// handlers back, as a forked child does before it runs another program.
class StopSignals {
 public:
  explicit StopSignals(void (*handler)(int));
  ~StopSignals() { Restore(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  void Restore();

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool caught_ = true;
};

// mkdir -p; existing directories are fine.
[[nodiscard]] bool MakeDirs(const std::string& path, mode_t mode, std::string& error);

// Creates or truncates `path` and writes `content`, then sets `mode`.
[[nodiscard]] bool WriteFile(const std::string& path, const std::string& content, mode_t mode,
                             std::string& error);

// Reads a whole file. False when it cannot be opened or read.
[[nodiscard]] bool ReadFile(const std::string& path, std::string& content);

// Creates an empty regular file if nothing is at `path` (a mount point).
[[nodiscard]] bool Touch(const std::string& path, mode_t mode, std::string& error);

// Copies a regular file, keeping holes (runs of zeros are not written) and
// the source's permission bits. The destination is replaced.
[[nodiscard]] bool CopyFileSparse(const std::string& from, const std::string& to,
                                  std::string& error);

// Runs argv[0] (looked up on PATH and in /sbin, /usr/sbin) and waits.
// `output`, when not null, receives its standard output; otherwise standard
// output goes to standard error. Returns true when it exited with status 0.
[[nodiscard]] bool RunProgram(const std::vector<std::string>& argv, std::string* output,
                              std::string& error);

// Removes a directory tree without crossing into other file systems, so a
// mount left behind by a failed clean-up is never emptied through it.
void RemoveTreeOnOneFs(const std::string& path);

}  // namespace qv::devsim
