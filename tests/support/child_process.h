#pragma once
// Running a program as a child process with captured output, for the
// whole-program tests (p12unwrap, udpack).
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::testing {

struct ChildOptions {
  std::vector<std::string> env;    // "NAME=value" added to (or replacing in) the environment
  std::vector<std::string> unset;  // names removed from the environment
  bool asNobody = false;           // drop to uid/gid 65534 before exec (needs root)
  long long fileSizeLimit = -1;    // RLIMIT_FSIZE in bytes; SIGXFSZ is ignored
  mode_t umaskBits = 022;
  std::string cwd;         // the child's working directory; empty: the caller's
  std::string stdoutPath;  // standard output goes to this file instead of being captured
  // Not -1: standard error goes to this descriptor (a terminal the caller
  // reads while the child runs) instead of being captured.
  int stderrFd = -1;
  unsigned alarmSeconds = 0;  // > 0: the child's own alarm, which ends it if it blocks
  // A tmpfs with these mount options is mounted at tmpfsAt in a mount
  // namespace of the child's own (needs root); the child exits with
  // kNoPrivateMount when it cannot be.
  std::string tmpfsAt;
  std::string tmpfsOptions;
  int timeoutMs = 0;  // > 0: the child is killed after this long
};

// Exit status of a child that could not set up its private mount.
constexpr int kNoPrivateMount = 125;

struct ChildResult {
  bool exited = false;  // false: killed by a signal or could not be started
  int status = -1;      // exit status when exited
  bool timedOut = false;
  std::string out;
  std::string err;
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts argv[0] (a path) with argv; false with a message on failure.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& error);
  pid_t Pid() const { return pid_; }
  // True once the child has ended (does not reap it).
  bool HasExited() const;
  ChildResult Wait();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace qv::testing
