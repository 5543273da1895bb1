#pragma once
// Shared by every program that stands in for a router tool inside devsim
// (recording stubs, fake daemons, watchdog and LED fakes, flash tools), so
// that all of them write the same event lines and obey the same controls.
//
// Events go to the file named by $DEVSIM_RECORD, one line each, written
// with one write() on an O_APPEND descriptor so lines from concurrent
// processes never interleave. A line is tab-separated:
//
//   KIND <tab> MICROSECONDS <tab> PID <tab> NAME [<tab> FIELD]...
//
// KIND is "command" (a stub was run; FIELDs are its arguments), "signal" (a
// fake received a signal; one FIELD, the signal number), "start" (a fake
// program began; FIELDs are its arguments) or "killed" (devsim's init reaped
// a process that a signal ended; one FIELD, the signal number: SIGKILL no
// program can record itself, and a fake signalled before it started
// recording has recorded nothing).
// MICROSECONDS is CLOCK_MONOTONIC, which the device shares with devsim.
// Inside fields, backslash, tab, line feed and carriage return are written as
// \\, \t, \n and \r.
//
// Controls live under $DEVSIM_CONTROL: "fail/TOOL" holding a decimal exit
// status makes TOOL exit with that status instead of succeeding.
//
// Outside devsim (variables unset) recording does nothing and no failure is
// configured, so a stub run by mistake on a workstation only succeeds.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/devsim/clock.h"

namespace qv::devsim {

inline constexpr const char* kRecordEnv = "DEVSIM_RECORD";
inline constexpr const char* kControlEnv = "DEVSIM_CONTROL";

namespace detail {

// Fixed-size line builder without heap use, so RecordSignal can be called
// from a signal handler. Fields that do not fit are cut; a line is never
// longer than kMaxLine and always ends in a line feed.
class LineBuffer {
 public:
  static constexpr size_t kMaxLine = 8192;

  void Raw(const char* text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  void Field(const char* text) {
    Put('\t');
    for (; *text != '\0'; ++text) {
      switch (*text) {
        case '\\':
          Put('\\');
          Put('\\');
          break;
        case '\t':
          Put('\\');
          Put('t');
          break;
        case '\n':
          Put('\\');
          Put('n');
          break;
        case '\r':
          Put('\\');
          Put('r');
          break;
        default:
          Put(*text);
      }
    }
  }
  void Number(unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    Put('\t');
    while (n > 0) Put(digits[--n]);
  }
  // Appends the line feed and writes the line in one call. Returns false
  // when $DEVSIM_RECORD is unset or the write failed; errno is kept.
  bool Write() {
    const int saved = errno;
    buf_[len_++] = '\n';
    const char* path = std::getenv(kRecordEnv);
    bool ok = false;
    if (path != nullptr && *path != '\0') {
      int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        ok = ::write(fd, buf_, len_) == static_cast<ssize_t>(len_);
        ::close(fd);
      }
    }
    errno = saved;
    return ok;
  }

 private:
  void Put(char c) {
    if (len_ < kMaxLine - 1) buf_[len_++] = c;
  }
  char buf_[kMaxLine];
  size_t len_ = 0;
};

inline void Head(LineBuffer& line, const char* kind, const char* name) {
  line.Raw(kind);
  line.Number(MonotonicMicros());
  line.Number(static_cast<unsigned long long>(::getpid()));
  line.Field(name);
}

// A line of `kind` for `name` with the arguments argv[1..] (argv is main's
// NULL-terminated vector, or null), built on the heap: the callers that may
// run in a signal handler build theirs on the stack instead.
inline std::unique_ptr<LineBuffer> ArgumentLine(const char* kind, const char* name, char** argv) {
  auto line = std::make_unique<LineBuffer>();
  Head(*line, kind, name);
  if (argv != nullptr && argv[0] != nullptr) {
    for (char** arg = argv + 1; *arg != nullptr; ++arg) line->Field(*arg);
  }
  return line;
}

}  // namespace detail

// The last path component of argv[0]: the name a tool was invoked by.
inline std::string ToolName(const char* argv0) {
  if (argv0 == nullptr) return std::string();
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? std::string(slash + 1) : std::string(argv0);
}

// Records that `tool` ran with the arguments argv[1..] (argv is main's
// NULL-terminated vector; argv[0] is not recorded). Returns false when
// nothing could be recorded.
inline bool RecordInvocation(const std::string& tool, char** argv) {
  return detail::ArgumentLine("command", tool.c_str(), argv)->Write();
}

// The same for arguments held in a vector (all of them are recorded).
inline bool RecordInvocation(const std::string& tool, const std::vector<std::string>& args) {
  const std::unique_ptr<detail::LineBuffer> line =
      detail::ArgumentLine("command", tool.c_str(), nullptr);
  for (const std::string& arg : args) line->Field(arg.c_str());
  return line->Write();
}

// Records that `program` received signal `signo`. Uses only the stack and
// async-signal-safe calls, so it may be called from a signal handler.
inline bool RecordSignal(const char* program, int signo) {
  detail::LineBuffer line;
  detail::Head(line, "signal", program);
  line.Number(static_cast<unsigned long long>(signo));
  return line.Write();
}

// Records that a fake program started with arguments argv[1..]. devsim uses
// these records to name processes that died of SIGKILL.
inline bool RecordStart(const std::string& program, char** argv) {
  return detail::ArgumentLine("start", program.c_str(), argv)->Write();
}

// True when the control file fail/<tool> exists and holds a decimal number;
// `status` is then that number (0..255 as an exit status). On false `status`
// is unchanged.
inline bool ConfiguredFailure(const std::string& tool, int& status) {
  const char* dir = std::getenv(kControlEnv);
  if (dir == nullptr || *dir == '\0' || tool.empty() || tool.find('/') != std::string::npos) {
    return false;
  }
  const std::string path = std::string(dir) + "/fail/" + tool;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text) return false;
  status = static_cast<int>(value & 0xff);
  return true;
}

// The start of a stand-in's run: records the invocation of `tool`, then
// returns true with `status` set when the test configured a failure for it
// (the stand-in then exits with that status and does nothing else).
inline bool StartRun(const std::string& tool, char** argv, int& status) {
  RecordInvocation(tool, argv);
  return ConfiguredFailure(tool, status);
}

}  // namespace qv::devsim
