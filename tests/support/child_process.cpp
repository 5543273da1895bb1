/*
 * Starts a program with its output going to in-memory files and gathers those files and the exit
 * status once it has ended. Start opens the files, builds the argument and environment arrays and
 * forks; the child applies the options and executes the program. Wait reaps it and reads both
 * files, so it belongs after a successful Start. RunChild runs the whole sequence, polling
 * HasExited under a time limit.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::testing {
namespace {

// Reads with pread from offset 0: the child writes through the same open file, which leaves the
// shared offset at the end, where a plain read would find nothing.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> MergedEnvironment(const ChildOptions& options) {
  std::vector<std::string> names = options.unset;
  for (const std::string& x : options.env) names.push_back(x.substr(0, x.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool dropped = false;
    for (const std::string& name : names) {
      // The '=' must follow the name directly, so dropping PATH leaves PATHEXT=x alone.
      if (entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() &&
          entry[name.size()] == '=') {
        dropped = true;
      }
    }
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

}  // namespace

Child::~Child() {
  // Wait sets pid_ to -1, so a reaped child is not signalled here; kill with -1 would reach every
  // process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool Child::Start(const std::vector<std::string>& argv, const ChildOptions& options,
                  std::string& error) {
  // Close-on-exec does not carry over to the copies dup2 makes, so the program sees these files
  // only as its standard streams.
  outFd_ = memfd_create("child-stdout", MFD_CLOEXEC);
  errFd_ = memfd_create("child-stderr", MFD_CLOEXEC);
  if (outFd_ < 0 || errFd_ < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> envText = MergedEnvironment(options);
  std::vector<char*> env;
  for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    if (options.stdoutPath.empty()) {
      dup2(outFd_, STDOUT_FILENO);
    } else {
      int fd = open(options.stdoutPath.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    }
    dup2(options.stderrFd >= 0 ? options.stderrFd : errFd_, STDERR_FILENO);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0) dup2(nullFd, STDIN_FILENO);
    umask(options.umaskBits);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Mounts are made private first, or the tmpfs could propagate to the caller's namespace. This
    // precedes the drop to uid 65534, which gives up the right to mount.
    if (!options.tmpfsAt.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount("tmpfs", options.tmpfsAt.c_str(), "tmpfs", 0, options.tmpfsOptions.c_str()) != 0)) {
      _exit(kNoPrivateMount);
    }
    if (options.fileSizeLimit >= 0) {
      // An ignored signal stays ignored across execve, so a write past the limit fails with EFBIG
      // instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // The uid goes last: without root the groups could no longer be changed.
    if (options.asNobody &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(126);
    }
    if (options.alarmSeconds > 0) alarm(options.alarmSeconds);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  return true;
}

bool Child::HasExited() const {
  // WNOWAIT leaves the status for Wait to collect. While the child runs, si_pid stays 0; an error
  // counts as ended, so polling stops.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid == pid_;
}

ChildResult Child::Wait() {
  ChildResult result;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid_ = -1;
  if (done > 0 && WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  }
  result.out = ReadAll(outFd_);
  result.err = ReadAll(errFd_);
  return result;
}

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  Child child;
  std::string error;
  if (!child.Start(argv, options, error)) {
    ChildResult result;
    result.err = error;
    return result;
  }
  bool timedOut = false;
  if (options.timeoutMs > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    while (!child.HasExited()) {
      // Reaping is left to Wait below. With timeoutMs 25 the checks come at about 0, 10, 20 and 30
      // ms, and the last one kills.
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child.Pid(), SIGKILL);
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ChildResult result = child.Wait();
  result.timedOut = timedOut;
  return result;
}

}  // namespace qv::testing
