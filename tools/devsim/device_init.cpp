#include "tools/devsim/device_init.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/device_tool.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/write_watch.h"

extern char** environ;

namespace qv::devsim {

namespace {

std::string DevicePath(const Options& options) {
  std::string path = kDeviceBin;
  if (options.busybox) path += std::string(":") + kDeviceBusybox;
  return path + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// The environment every device process starts with. Test frameworks' and
// sanitizers' settings pass through so a test run inside behaves as outside.
void SetDeviceEnvironment(const Options& options) {
  std::vector<std::pair<std::string, std::string>> keep;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "TERM" || name.rfind("GTEST_", 0) == 0 || name == "ASAN_OPTIONS" ||
        name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "TZ") {
      keep.emplace_back(name, entry.substr(eq + 1));
    }
  }
  ::clearenv();
  for (const auto& [name, value] : keep) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("PATH", DevicePath(options).c_str(), 1);
  ::setenv("HOME", "/root", 1);
  ::setenv("USER", "root", 1);
  ::setenv("LOGNAME", "root", 1);
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("DEVSIM", "1", 1);
  ::setenv(kRecordEnv, kDeviceRecord, 1);
  ::setenv(kControlEnv, kDeviceControl, 1);
  for (const KeyValue& kv : options.env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

void ResetSignalsForChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void SendToParent(int fd, const std::string& text) {
  std::string line = text + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

[[noreturn]] void InitFail(int statusFd, const std::string& text) {
  SendToParent(statusFd, "error " + text);
  ::_exit(1);
}

// Starts a boot program (service-manager, a daemon) and waits until it says
// it is ready: it closes the descriptor named by DEVSIM_READY_FD once its
// signals are set up, so a pkill right after boot finds it named and
// recording.
pid_t SpawnBootProgram(const std::string& path, int statusFd) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) InitFail(statusFd, ErrnoText("cannot make a pipe", errno));
  pid_t pid = ::fork();
  if (pid < 0) InitFail(statusFd, ErrnoText("cannot start " + path, errno));
  if (pid == 0) {
    ResetSignalsForChild();
    ::dup2(ready[1], 3);
    ::setenv("DEVSIM_READY_FD", "3", 1);
    const char* argv[] = {path.c_str(), nullptr};
    ::execv(path.c_str(), const_cast<char**>(argv));
    std::fprintf(stderr, "devsim: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(ready[1]);
  struct pollfd p = {ready[0], POLLIN, 0};
  ::poll(&p, 1, 10000);
  ::close(ready[0]);
  return pid;
}

void RecordKilled(pid_t pid, const std::string& comm, int signo) {
  detail::LineBuffer line;
  line.Raw("killed");
  line.Number(MonotonicMicros());
  line.Number(static_cast<unsigned long long>(pid));
  line.Field(comm.c_str());
  line.Number(static_cast<unsigned long long>(signo));
  line.Write();
}

}  // namespace

[[noreturn]] void DeviceInit(const Options& options, const Setup& s, LogWriteWatch* watch,
                             int statusFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "devsim-init");
  ::close(s.syslog.Get());
  std::string error;
  const std::string proc = s.root + "/proc";
  if (!Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", error)) {
    InitFail(statusFd, error);
  }
  // The device runs as root: keep it away from the host kernel's knobs.
  if (::access((proc + "/sys").c_str(), F_OK) == 0 &&
      (!Mount(proc + "/sys", proc + "/sys", nullptr, MS_BIND, "", error) ||
       !Mount("", proc + "/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "", error))) {
    InitFail(statusFd, error);
  }
  if (::access((proc + "/sysrq-trigger").c_str(), F_OK) == 0 &&
      !Mount("/dev/null", proc + "/sysrq-trigger", nullptr, MS_BIND, "", error)) {
    InitFail(statusFd, error);
  }
  if (!s.kernelFile.empty() &&
      !Mount(s.kernelFile, proc + "/version", nullptr, MS_BIND, "", error)) {
    InitFail(statusFd, error);
  }
  if (::chroot(s.root.c_str()) != 0 || ::chdir("/") != 0) {
    InitFail(statusFd, ErrnoText("cannot enter the device root " + s.root, errno));
  }
  // /bin/sh is what system() runs: in BusyBox mode it must be BusyBox's
  // shell. Mounted from inside so the links on the way resolve in the device.
  if (options.busybox &&
      !Mount(std::string(kDeviceBusybox) + "/busybox", "/bin/sh", nullptr, MS_BIND, "", error)) {
    InitFail(statusFd, error);
  }
  SetDeviceEnvironment(options);

  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  if (options.serviceManager) {
    SpawnBootProgram(std::string(kDeviceBin) + "/service-manager", statusFd);
  }
  for (const std::string& name : options.daemons) {
    SpawnBootProgram(std::string(kDeviceDaemons) + "/" + name, statusFd);
  }

  pid_t command = ::fork();
  if (command < 0) InitFail(statusFd, ErrnoText("cannot start the command", errno));
  if (command == 0) {
    ResetSignalsForChild();
    // The command and everything it starts write through the watch; the
    // boot programs above do not write the log.
    if (watch != nullptr && !watch->InstallInDevice(error)) InitFail(statusFd, error);
    std::vector<char*> argv;
    for (const std::string& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    const int err = errno;
    std::fprintf(stderr, "devsim: cannot run %s in the device: %s\n", argv[0], std::strerror(err));
    ::_exit(err == ENOENT ? 127 : 126);
  }
  SendToParent(statusFd, "started " + std::to_string(command));

  // init's work: reap every process, note the ones a signal ended (SIGKILL
  // no program can record itself, and a fake signalled between its exec and
  // its start could record nothing), report the command's end. devsim stops
  // this process, and with it the whole device, when it is done.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  while (true) {
    siginfo_t info{};
    while (true) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      const pid_t pid = info.si_pid;
      std::string comm;
      if (ReadFile("/proc/" + std::to_string(pid) + "/comm", comm) && !comm.empty() &&
          comm.back() == '\n') {
        comm.pop_back();
      }
      // Recorded while the process is still a zombie, so whoever sees it
      // gone finds its record written.
      const bool bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      if (pid != command && bySignal) RecordKilled(pid, comm, info.si_status);
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) continue;
      if (pid == command) SendToParent(statusFd, "exit " + std::to_string(status));
    }
    ::sigwaitinfo(&chld, nullptr);
  }
}

pid_t CloneIntoPidNamespace() {
  return static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace qv::devsim
