#include "tools/devsim/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tools/devsim/busybox.h"
#include "tools/devsim/device_tool.h"
#include "tools/devsim/flash.h"
#include "tools/devsim/log_records.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/write_watch.h"
#include "utils/owner.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace qv::devsim {

using qv::upgrader::utils::UniqueDir;
using qv::upgrader::utils::UniqueFd;

namespace {

// Physical window of the watchdog register block and the count word in it.
constexpr uint64_t kWatchdogWindow = 0x80056000ULL;
constexpr uint64_t kWatchdogWordOffset = 0x50;
// Backing file of /dev/mem: covers the whole page of the register window.
constexpr uint64_t kMemFileSize = 0x80057000ULL;
// How often the supervisor looks at the watchdog word.
constexpr int kTickMs = 2;
// How long the end of a run waits for the device's processes to finish with
// the signals sent to them.
constexpr uint64_t kSettleLimitMicros = 3000000;

constexpr const char* kDeviceBin = "/run/devsim/bin";
constexpr const char* kDeviceBusybox = "/run/devsim/busybox";
constexpr const char* kDeviceDaemons = "/run/devsim/daemons";
constexpr const char* kDeviceRecord = "/run/devsim/record";
constexpr const char* kDeviceControl = "/run/devsim/control";

struct Setup {
  std::string work;       // scratch directory on the host
  std::string image;      // flash image in use
  std::string flashMount; // ext4 mount of the image
  std::string root;       // overlay: the device's /
  std::string toolsDir;
  std::string busybox;    // host path of the BusyBox binary (--busybox)
  std::string memFile;
  std::string recordFile;
  std::string kernelFile;
  UniqueFd syslog;        // the device's /dev/log
  bool flashMounted = false;
  bool rootMounted = false;
};

void Say(const Options& options, const std::string& text) {
  if (options.verbose) std::fprintf(stderr, "devsim: %s\n", text.c_str());
}

bool Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& data, std::string& error) {
  if (::mount(source.empty() ? nullptr : source.c_str(), target.c_str(), type, flags,
              data.empty() ? nullptr : data.c_str()) != 0) {
    error = ErrnoText("cannot mount " + (source.empty() ? std::string(type ? type : "") : source) +
                          " on " + target,
                      errno);
    return false;
  }
  return true;
}

bool BindReadOnly(const std::string& source, const std::string& target, std::string& error) {
  if (!Mount(source, target, nullptr, MS_BIND | MS_REC, "", error)) return false;
  return Mount("", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID, "", error);
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool FindToolsDir(const Options& options, std::string& dir, std::string& error) {
  if (!options.toolsDir.empty()) {
    dir = RealPath(options.toolsDir);
  } else {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      error = ErrnoText("cannot find devsim's own path in /proc/self/exe", errno);
      return false;
    }
    exe[n] = '\0';
    // An installed devsim finds the tools in its libexec directory; in a
    // build tree they sit beside tools/devsim.
    const std::string bin = Dirname(exe);
    dir = RealPath(bin + "/" QV_DEVSIM_INSTALLED_TOOLS_DIR);
    struct stat installed {};
    if (::stat(dir.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
      dir = RealPath(bin + "/../../devsim-tools");
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "device tools directory " + dir + " not found (build the devsim-tools, or give --tools-dir)";
    return false;
  }
  return true;
}

bool MakeWorkDir(const Options& options, std::string& work, std::string& error) {
  std::string base = options.workDir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  std::string templ = RealPath(base) + "/devsim.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    error = ErrnoText("cannot make a scratch directory in " + base, errno);
    return false;
  }
  work = buf.data();
  // The overlay's option string separates paths with ',' and ':'.
  if (work.find_first_of(",:") != std::string::npos) {
    error = "scratch directory " + work + " contains ',' or ':' (choose another --work-dir)";
    ::rmdir(work.c_str());
    return false;
  }
  return true;
}

bool SamePath(const std::string& a, const std::string& b) { return RealPath(a) == RealPath(b); }

// Chooses the flash image and brings it into being: a new file system, or a
// copy of a kept one.
bool PrepareImage(const Options& options, Setup& s, std::string& error) {
  if (!options.state.empty()) {
    if (!MakeDirs(RealPath(options.state), 0755, error)) return false;
    s.image = RealPath(options.state) + "/flash.img";
  } else {
    s.image = s.work + "/flash.img";
  }
  // A kept flash is a router's state (an upgraded one, perhaps): it is
  // booted again, or replaced only when asked for.
  struct stat present {};
  const bool bootsItself =
      !options.bootFrom.empty() && SamePath(RealPath(options.bootFrom) + "/flash.img", s.image);
  if (!options.state.empty() && !options.force && !bootsItself &&
      ::lstat(s.image.c_str(), &present) == 0) {
    error = "--state: " + s.image + " holds a kept flash; boot it with --boot-from " +
            options.state + ", or give --force to replace it";
    return false;
  }
  if (!options.bootFrom.empty()) {
    const std::string kept = RealPath(options.bootFrom) + "/flash.img";
    struct stat st {};
    if (::stat(kept.c_str(), &st) != 0) {
      error = ErrnoText("--boot-from: no kept flash at " + kept, errno);
      return false;
    }
    if (!SamePath(kept, s.image) && !CopyFileSparse(kept, s.image, error)) return false;
    return true;
  }
  return CreateFlashImage(s.image, options.flashSize, error);
}

bool CopyImageDir(const std::string& image, const std::string& upper, std::string& error) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--image: " + image + " is not a directory";
    return false;
  }
  std::string why;
  if (!RunProgram({"cp", "-a", "--", image + "/.", upper + "/"}, nullptr, why)) {
    error = "cannot copy the image " + image + " onto the flash: " + why;
    return false;
  }
  // cp gives the upper root the image directory's mode and owner; the
  // device's / stays root's and world-readable whatever the image dir was.
  if (::chown(upper.c_str(), 0, 0) != 0 || ::chmod(upper.c_str(), 0755) != 0) {
    error = ErrnoText("cannot set the mode of " + upper, errno);
    return false;
  }
  return true;
}

bool FindBusybox(std::string& path, std::string& error) {
  for (const char* candidate : {"/bin/busybox", "/usr/bin/busybox", "/usr/sbin/busybox", "/sbin/busybox"}) {
    if (::access(candidate, X_OK) == 0) {
      path = candidate;
      return true;
    }
  }
  error = "--busybox: no BusyBox binary found (install busybox-static)";
  return false;
}

bool SetUpDev(const Options& options, Setup& s, std::string& error) {
  const std::string dev = s.root + "/dev";
  if (!MakeDirs(dev, 0755, error) ||
      !Mount("devsim-dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755", error)) {
    return false;
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string host = std::string("/dev/") + node;
    if (::access(host.c_str(), F_OK) != 0) continue;
    if (!Touch(dev + "/" + node, 0666, error) ||
        !Mount(host, dev + "/" + node, nullptr, MS_BIND, "", error)) {
      return false;
    }
  }
  const std::pair<const char*, const char*> links[] = {
      {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
      {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) {
    if (::symlink(target, (dev + "/" + name).c_str()) != 0) {
      error = ErrnoText("cannot make " + dev + "/" + name, errno);
      return false;
    }
  }
  if (!MakeDirs(dev + "/shm", 01777, error) ||
      !Mount("devsim-shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error)) {
    return false;
  }
  // /dev/mem: a sparse file standing in for physical memory; only the
  // watchdog window's page ever holds data.
  {
    UniqueFd mem(::open(s.memFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!mem || ::ftruncate(mem.Get(), static_cast<off_t>(kMemFileSize)) != 0) {
      error = ErrnoText("cannot make the /dev/mem backing file " + s.memFile, errno);
      return false;
    }
  }
  if (!Touch(dev + "/mem", 0640, error) || !Mount(s.memFile, dev + "/mem", nullptr, MS_BIND, "", error)) {
    return false;
  }
  // /dev/log: devsim receives what the device sends to the system log and
  // puts it in the report.
  {
    const std::string path = dev + "/log";
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      error = "scratch path too long for the device's /dev/log: " + path;
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    s.syslog.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.syslog || ::bind(s.syslog.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      error = ErrnoText("cannot make the device's /dev/log", errno);
      return false;
    }
    int size = 1 << 20;
    ::setsockopt(s.syslog.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  for (const KeyValue& kv : options.devFiles) {
    const std::string target = s.root + kv.first;
    struct stat st {};
    if (::stat(kv.second.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "--dev-file: " + kv.second + " is not a regular file";
      return false;
    }
    if (!MakeDirs(Dirname(target), 0755, error) || !Touch(target, 0600, error) ||
        !Mount(RealPath(kv.second), target, nullptr, MS_BIND, "", error)) {
      return false;
    }
  }
  return true;
}

bool SetUpRun(const Options& options, Setup& s, std::string& error) {
  const std::string run = s.root + "/run";
  if (!MakeDirs(run, 0755, error) ||
      !Mount("devsim-run", run, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", error) ||
      !MakeDirs(run + "/lock", 01777, error) || ::chmod((run + "/lock").c_str(), 01777) != 0 ||
      !MakeDirs(s.root + kDeviceBin, 0755, error) || !MakeDirs(s.root + kDeviceDaemons, 0755, error) ||
      !MakeDirs(s.root + kDeviceControl, 0755, error) ||
      !Touch(s.root + kDeviceRecord, 0666, error)) {
    return false;
  }
  if (!BindReadOnly(s.toolsDir, s.root + kDeviceBin, error) ||
      !Mount(s.recordFile, s.root + kDeviceRecord, nullptr, MS_BIND, "", error) ||
      !Mount(s.work + "/control", s.root + kDeviceControl, nullptr, MS_BIND, "", error)) {
    return false;
  }
  for (const std::string& name : options.daemons) {
    const std::string link = s.root + kDeviceDaemons + "/" + name;
    if (::symlink((std::string(kDeviceBin) + "/fake-daemon").c_str(), link.c_str()) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot make " + link, errno);
      return false;
    }
  }
  if (options.busybox) {
    // The stubs must win over BusyBox's own applets of the same names.
    std::set<std::string> shadowed;
    if (const UniqueDir dir{::opendir(s.toolsDir.c_str())}) {
      while (struct dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') shadowed.insert(entry->d_name);
      }
    }
    std::vector<std::string> applets;
    const std::string copy = s.work + "/busybox";
    const std::string inDevice = s.root + kDeviceBusybox + "/busybox";
    if (!PrepareBusybox(s.busybox, shadowed, copy, applets, error) ||
        !MakeDirs(s.root + kDeviceBusybox, 0755, error) || !Touch(inDevice, 0755, error) ||
        !BindReadOnly(copy, inDevice, error)) {
      return false;
    }
    for (const std::string& applet : applets) {
      if (applet.empty() || applet == "busybox" || applet.find('/') != std::string::npos) continue;
      const std::string link = s.root + kDeviceBusybox + "/" + applet;
      if (::symlink("busybox", link.c_str()) != 0 && errno != EEXIST) {
        error = ErrnoText("cannot make " + link, errno);
        return false;
      }
    }
  }
  return true;
}

bool SetUpSys(const Options& options, Setup& s, std::string& error) {
  const std::string sys = s.root + "/sys";
  if (!MakeDirs(sys, 0755, error) ||
      !Mount("devsim-sys", sys, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755", error)) {
    return false;
  }
  for (const KeyValue& kv : options.sysfs) {
    const std::string path = s.root + kv.first;
    if (!MakeDirs(Dirname(path), 0755, error) || !WriteFile(path, kv.second, 0644, error)) return false;
  }
  return true;
}

bool SetUpDevice(const Options& options, Setup& s, RunOutcome& outcome, std::string& error) {
  s.flashMount = s.work + "/flash";
  s.root = s.work + "/root";
  s.memFile = s.work + "/mem";
  s.recordFile = s.work + "/record";
  if (!MakeDirs(s.flashMount, 0700, error) || !MakeDirs(s.root, 0755, error) ||
      !MakeDirs(s.work + "/control/fail", 0755, error) || !WriteFile(s.recordFile, "", 0666, error)) {
    return false;
  }
  for (const KeyValue& kv : options.fails) {
    if (!WriteFile(s.work + "/control/fail/" + kv.first, kv.second + "\n", 0644, error)) return false;
  }
  if (options.busybox && !FindBusybox(s.busybox, error)) return false;

  Say(options, "flash image " + s.image);
  std::string loop;
  if (!MountFlash(s.image, s.flashMount, s.work, loop, error)) return false;
  s.flashMounted = true;
  Say(options, "flash on " + loop + " at " + s.flashMount);
  const std::string upper = s.flashMount + "/upper";
  const std::string workdir = s.flashMount + "/work";
  if (!MakeDirs(upper, 0755, error) || !MakeDirs(workdir, 0755, error)) return false;
  if (!options.image.empty() && !CopyImageDir(RealPath(options.image), upper, error)) return false;

  // The host's root file system, read-only beneath the flash. Nothing the
  // device writes or removes reaches it: changes land in the upper layer.
  // xino=on gives files and directories one device number, as on the real
  // single root file system, so walks that stay on one file system see all.
  if (!Mount("devsim-root", s.root, "overlay", 0,
             "lowerdir=/,upperdir=" + upper + ",workdir=" + workdir + ",xino=on", error)) {
    return false;
  }
  s.rootMounted = true;

  const std::string tmp = s.root + "/tmp";
  if (!MakeDirs(tmp, 01777, error) ||
      !Mount("devsim-tmp", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error) ||
      !MakeDirs(tmp + "/ramdisk", 0755, error) ||
      !Mount("devsim-ramdisk", tmp + "/ramdisk", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", error)) {
    return false;
  }
  if (!MakeDirs(s.root + "/proc", 0555, error)) return false;
  if (!SetUpSys(options, s, error) || !SetUpDev(options, s, error) || !SetUpRun(options, s, error)) {
    return false;
  }
  for (const std::string& dir : options.binds) {
    const std::string target = s.root + dir;
    if (!MakeDirs(target, 0755, error) || !BindReadOnly(dir, target, error)) return false;
  }
  if (options.haveKernel) {
    s.kernelFile = s.work + "/version";
    std::string text = options.kernel;
    if (text.empty() || text.back() != '\n') text += '\n';
    if (!WriteFile(s.kernelFile, text, 0444, error)) return false;
  }
  for (const KeyValue& kv : options.puts) {
    const std::string target = s.root + kv.first;
    if (!MakeDirs(Dirname(target), 0755, error) || !CopyFileSparse(kv.second, target, error)) return false;
  }
  if (options.haveFree) {
    if (!SetFreeSpace(s.root, s.flashMount + "/devsim-pad", options.freeBytes, error)) return false;
  }
  if (!FreeBytes(s.root, outcome.freeAtBoot)) {
    error = ErrnoText("cannot measure the flash", errno);
    return false;
  }
  struct stat st {};
  if (::stat(s.image.c_str(), &st) == 0) outcome.flashBytes = static_cast<uint64_t>(st.st_size);
  Say(options, "free at boot " + std::to_string(outcome.freeAtBoot));
  return true;
}

// ---------------------------------------------------------------------------
// Inside the device: the PID namespace's init.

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

void RecordKilled(pid_t pid, const std::string& comm) {
  detail::LineBuffer line;
  line.Raw("killed");
  line.Number(detail::MonotonicMicros());
  line.Number(static_cast<unsigned long long>(pid));
  line.Field(comm.c_str());
  line.Number(SIGKILL);
  line.Write();
}

[[noreturn]] void DeviceInit(const Options& options, const Setup& s, LogWriteWatch* watch,
                             int statusFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "devsim-init");
  ::close(s.syslog.Get());
  std::string error;
  const std::string proc = s.root + "/proc";
  if (!Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", error)) InitFail(statusFd, error);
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
  if (!s.kernelFile.empty() && !Mount(s.kernelFile, proc + "/version", nullptr, MS_BIND, "", error)) {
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

  if (options.serviceManager) SpawnBootProgram(std::string(kDeviceBin) + "/service-manager", statusFd);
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

  // init's work: reap every process, note the ones SIGKILL ended (they
  // cannot record it themselves), report the command's end. devsim stops
  // this process, and with it the whole device, when it is done.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  while (true) {
    siginfo_t info {};
    while (true) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      const pid_t pid = info.si_pid;
      std::string comm;
      if (ReadFile("/proc/" + std::to_string(pid) + "/comm", comm) && !comm.empty() &&
          comm.back() == '\n') {
        comm.pop_back();
      }
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) continue;
      if (pid == command) {
        SendToParent(statusFd, "exit " + std::to_string(status));
      } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        RecordKilled(pid, comm);
      }
    }
    ::sigwaitinfo(&chld, nullptr);
  }
}

// Raw clone: the child becomes PID 1 of a new PID namespace while the
// parent stays in the host's, free to fork nothing more into the device.
pid_t CloneIntoPidNamespace() {
  return static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Supervision from outside.

// The device's process ids as /proc names them, devsim's own init (1)
// left out.
std::vector<std::string> DeviceProcessIds(const std::string& procDir) {
  std::vector<std::string> ids;
  const UniqueDir dir(::opendir(procDir.c_str()));
  if (!dir) return ids;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name != "1") ids.push_back(name);
  }
  return ids;
}

std::vector<ProcessInfo> ListProcesses(const std::string& procDir) {
  std::vector<ProcessInfo> list;
  for (const std::string& name : DeviceProcessIds(procDir)) {
    const int64_t pid = std::strtoll(name.c_str(), nullptr, 10);
    std::string stat;
    if (!ReadFile(procDir + "/" + name + "/stat", stat)) continue;
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    ProcessInfo info;
    info.pid = pid;
    if (ReadFile(procDir + "/" + name + "/comm", info.name) && !info.name.empty() &&
        info.name.back() == '\n') {
      info.name.pop_back();
    }
    std::string cmdline;
    if (ReadFile(procDir + "/" + name + "/cmdline", cmdline)) {
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      info.cmdline = cmdline;
    }
    list.push_back(info);
  }
  return list;
}

// Whether a device process is still busy with a signal, judged from its
// /proc status: a signal is pending for it; it is running or in the middle
// of a write (a fake between taking a signal and recording it); or it has
// ended and init has yet to reap it (and record a SIGKILL).
bool BusyWithSignal(const std::string& status) {
  char state = '?';
  long long parent = -1;
  bool pending = false;
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    const std::string line = status.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    if (value == std::string::npos) continue;
    if (key == "State") {
      state = line[value];
    } else if (key == "PPid") {
      parent = std::strtoll(line.c_str() + value, nullptr, 10);
    } else if (key == "SigPnd" || key == "ShdPnd") {
      pending = pending || line.find_first_not_of("0", value) != std::string::npos;
    }
  }
  if (state == 'Z') return parent == 1;
  return pending || state == 'R' || state == 'D';
}

// When the command has ended, waits (within `limitMicros`) until no device
// process is busy with a signal, so a signal sent just before the end is in
// the report. A process that stays busy (one that spins, say) only delays
// the end by the limit.
void WaitForSignalsToSettle(const std::string& procDir, uint64_t limitMicros) {
  const uint64_t until = MonotonicMicros() + limitMicros;
  while (true) {
    bool busy = false;
    for (const std::string& name : DeviceProcessIds(procDir)) {
      std::string status;
      if (ReadFile(procDir + "/" + name + "/status", status) && BusyWithSignal(status)) {
        busy = true;
        break;
      }
    }
    if (!busy || MonotonicMicros() >= until) return;
    const struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

class Supervisor {
 public:
  Supervisor(const Options& options, const Setup& setup, RunOutcome& outcome,
             LogWriteWatch* watch)
      : options_(options), setup_(setup), outcome_(outcome), watch_(watch) {}

  // Runs until the command ends, the device resets, time runs out or devsim
  // is interrupted. Returns devsim's exit status.
  int Run(pid_t init, int statusFd, int signalFd);

 private:
  void ReadStatus(int fd);
  void ReadSyslog();
  void CheckPowerCut();
  bool CutDue(std::string& log, uint64_t& records) const;
  bool HoldForCut();
  void TakeHeldCut();
  void WatchdogTick(uint64_t now);
  void Reset(const std::string& cause, uint64_t now);
  void Finish(RunOutcome::Kind kind, int status);
  bool MapWatchdogWord();

  const Options& options_;
  const Setup& setup_;
  RunOutcome& outcome_;
  pid_t init_ = -1;
  bool done_ = false;
  std::string statusBuffer_;

  volatile uint32_t* word_ = nullptr;
  void* map_ = MAP_FAILED;
  bool armed_ = false;
  uint32_t lastSeen_ = 0;
  uint64_t deadline_ = 0;

  UniqueFd inotify_;

  // The exact cut: the watch's thread finds the record that is due while
  // its writer is held, leaves it here and wakes the loop through cutEvent_.
  LogWriteWatch* watch_ = nullptr;
  UniqueFd cutEvent_;
  std::mutex cutMutex_;
  bool cutHeld_ = false;
  uint64_t heldRecords_ = 0;
  std::string heldLog_;
};

bool Supervisor::MapWatchdogWord() {
  UniqueFd mem(::open(setup_.memFile.c_str(), O_RDWR | O_CLOEXEC));
  if (!mem) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t base = kWatchdogWindow / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
  map_ = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, mem.Get(),
                static_cast<off_t>(base));
  if (map_ == MAP_FAILED) return false;
  word_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(map_) +
                                               (kWatchdogWindow - base + kWatchdogWordOffset));
  return true;
}

void Supervisor::Finish(RunOutcome::Kind kind, int status) {
  outcome_.kind = kind;
  outcome_.status = status;
  done_ = true;
}

void Supervisor::Reset(const std::string& cause, uint64_t now) {
  // What was running when the power went: taken before anything dies.
  outcome_.processes = ListProcesses(setup_.root + "/proc");
  ::kill(init_, SIGKILL);
  outcome_.resetCause = cause;
  outcome_.resetAtMicros = now;
  Finish(RunOutcome::Kind::kReset, 0);
}

void Supervisor::ReadStatus(int fd) {
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return;
  statusBuffer_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while (!done_ && (nl = statusBuffer_.find('\n')) != std::string::npos) {
    const std::string line = statusBuffer_.substr(0, nl);
    statusBuffer_.erase(0, nl + 1);
    if (line.rfind("exit ", 0) == 0) {
      const int status = std::atoi(line.c_str() + 5);
      WaitForSignalsToSettle(setup_.root + "/proc", kSettleLimitMicros);
      outcome_.processes = ListProcesses(setup_.root + "/proc");
      if (WIFSIGNALED(status)) {
        Finish(RunOutcome::Kind::kSignal, WTERMSIG(status));
      } else {
        Finish(RunOutcome::Kind::kExit, WEXITSTATUS(status));
      }
    } else if (line.rfind("error ", 0) == 0) {
      outcome_.failure = "device start-up failed: " + line.substr(6);
      Finish(RunOutcome::Kind::kFailure, 0);
    }
  }
}

bool Supervisor::CutDue(std::string& log, uint64_t& records) const {
  if (!ReadFile(setup_.root + "/tmp/upgrade_log", log)) return false;
  records = CountLogRecords(log);
  return records >= options_.powerCutRecords;
}

// Records that reach the log other than by a held write (a whole file
// renamed onto it) are found after the fact, from the watch on /tmp.
void Supervisor::CheckPowerCut() {
  if (!options_.havePowerCut || done_) return;
  std::string log;
  uint64_t records = 0;
  if (CutDue(log, records)) {
    outcome_.powerCutRecords = records;
    outcome_.logAtCut = log;
    Reset("power-cut", MonotonicMicros());
  }
}

// On the watch's thread, right after a write to the log, its writer held.
bool Supervisor::HoldForCut() {
  std::string log;
  uint64_t records = 0;
  if (!CutDue(log, records)) return false;
  {
    std::lock_guard<std::mutex> lock(cutMutex_);
    cutHeld_ = true;
    heldRecords_ = records;
    heldLog_ = log;
  }
  const uint64_t one = 1;
  ssize_t n = ::write(cutEvent_.Get(), &one, sizeof one);
  (void)n;
  return true;
}

// The reset for a cut the watch holds: the writer and every other watched
// call wait until the device is gone.
void Supervisor::TakeHeldCut() {
  std::lock_guard<std::mutex> lock(cutMutex_);
  if (!cutHeld_ || done_) return;
  outcome_.powerCutRecords = heldRecords_;
  outcome_.logAtCut = heldLog_;
  Reset("power-cut", MonotonicMicros());
}

void Supervisor::WatchdogTick(uint64_t now) {
  if (word_ == nullptr || done_) return;
  const uint32_t value = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
  if (value != lastSeen_ || (!armed_ && value != 0)) {
    // The device wrote the word: the countdown restarts from that value.
    lastSeen_ = value;
    if (value == 0 && !armed_) return;
    armed_ = true;
    outcome_.watchdogArmed = true;
    outcome_.watchdogLastValue = value;
    outcome_.watchdogWrittenAtMicros = now;
    ++outcome_.watchdogWrites;
    deadline_ = now + static_cast<uint64_t>(value) * 1000;
    if (options_.fastReset) {
      outcome_.watchdogRemainingMs = value;
      Reset("watchdog", now);
      return;
    }
  }
  if (!armed_) return;
  if (now >= deadline_) {
    outcome_.watchdogRemainingMs = 0;
    Reset("watchdog", now);
    return;
  }
  // Count down in the word as the hardware does, so a reader sees the time
  // left. A write by the device between our load and this exchange wins.
  const uint32_t remaining = static_cast<uint32_t>((deadline_ - now + 999) / 1000);
  outcome_.watchdogRemainingMs = remaining;
  if (remaining != lastSeen_) {
    uint32_t expected = lastSeen_;
    if (__atomic_compare_exchange_n(word_, &expected, remaining, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      lastSeen_ = remaining;
    }
  }
}

void Supervisor::ReadSyslog() {
  char buf[8192];
  while (true) {
    const ssize_t n = ::recv(setup_.syslog.Get(), buf, sizeof buf, 0);
    if (n < 0) return;
    outcome_.syslog.push_back(ParseSyslogDatagram(std::string(buf, static_cast<size_t>(n)), MonotonicMicros()));
  }
}

int Supervisor::Run(pid_t init, int statusFd, int signalFd) {
  init_ = init;
  if (!MapWatchdogWord()) {
    outcome_.failure = ErrnoText("cannot map the watchdog word of " + setup_.memFile, errno);
    ::kill(init_, SIGKILL);
    Finish(RunOutcome::Kind::kFailure, 0);
  }
  if (options_.havePowerCut) {
    inotify_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_ || ::inotify_add_watch(inotify_.Get(), (setup_.root + "/tmp").c_str(),
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      outcome_.failure = ErrnoText("cannot watch the device's /tmp for the power cut", errno);
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kFailure, 0);
    }
    CheckPowerCut();
  }
  if (watch_ != nullptr && !done_) {
    cutEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cutEvent_) {
      outcome_.failure = ErrnoText("cannot make the power cut's event", errno);
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kFailure, 0);
    } else {
      watch_->Start(setup_.root + "/tmp/upgrade_log", [this] { return HoldForCut(); });
    }
  }
  const uint64_t timeoutAt =
      options_.timeoutSeconds == 0 ? 0 : outcome_.bootMicros + uint64_t{options_.timeoutSeconds} * 1000000ULL;
  bool initAlive = true;
  while (!done_) {
    struct pollfd fds[5] = {{statusFd, POLLIN, 0},
                            {signalFd, POLLIN, 0},
                            {setup_.syslog.Get(), POLLIN, 0},
                            {cutEvent_.Get(), POLLIN, 0},
                            {inotify_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, inotify_ ? 5 : 4, kTickMs);
    const uint64_t now = MonotonicMicros();
    // A held cut comes first: its writer waits, and nothing the device did
    // after the record may decide the run.
    if (n > 0 && (fds[3].revents & POLLIN) != 0) TakeHeldCut();
    if (n > 0 && (fds[2].revents & POLLIN) != 0) ReadSyslog();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) ReadStatus(statusFd);
    if (n > 0 && inotify_ && (fds[4].revents & POLLIN) != 0) {
      alignas(struct inotify_event) char buf[4096];
      bool relevant = false;
      ssize_t len;
      while ((len = ::read(inotify_.Get(), buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < len;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
          if (ev->len > 0 && std::strcmp(ev->name, "upgrade_log") == 0) relevant = true;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      if (relevant) CheckPowerCut();
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo si {};
      while (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
          int status = 0;
          if (::waitpid(init_, &status, WNOHANG) == init_) initAlive = false;
        } else if (!done_) {
          outcome_.processes = ListProcesses(setup_.root + "/proc");
          ::kill(init_, SIGKILL);
          Finish(RunOutcome::Kind::kInterrupted, static_cast<int>(si.ssi_signo));
        }
      }
    }
    if (!done_) WatchdogTick(now);
    if (!done_ && timeoutAt != 0 && now >= timeoutAt) {
      outcome_.processes = ListProcesses(setup_.root + "/proc");
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kTimeout, 0);
    }
    if (!done_ && !initAlive) {
      ReadStatus(statusFd);  // a last line may still be in the pipe
      if (!done_) {
        outcome_.failure = "the device's init ended unexpectedly";
        Finish(RunOutcome::Kind::kFailure, 0);
      }
    }
  }
  outcome_.endMicros = MonotonicMicros();
  ReadSyslog();
  if (initAlive) {
    ::kill(init_, SIGKILL);
    int status = 0;
    while (::waitpid(init_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (watch_ != nullptr) watch_->Stop();
  if (map_ != MAP_FAILED) ::munmap(map_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  switch (outcome_.kind) {
    case RunOutcome::Kind::kExit: return outcome_.status;
    case RunOutcome::Kind::kSignal: return 128 + outcome_.status;
    case RunOutcome::Kind::kReset: return kExitReset;
    case RunOutcome::Kind::kTimeout: return kExitTimeout;
    case RunOutcome::Kind::kInterrupted: return 128 + outcome_.status;
    case RunOutcome::Kind::kFailure: return kExitFailure;
  }
  return kExitFailure;
}

void TearDown(const Options& options, Setup& s, RunOutcome& outcome) {
  if (s.rootMounted) {
    uint64_t freeBytes = 0;
    if (FreeBytes(s.root, freeBytes)) outcome.freeAtEnd = freeBytes;
    if (::umount2(s.root.c_str(), MNT_DETACH) != 0) {
      std::fprintf(stderr, "devsim: %s\n", ErrnoText("cannot unmount " + s.root, errno).c_str());
    }
    s.rootMounted = false;
  }
  if (s.flashMounted) {
    // The overlay lets go of the flash shortly after its detach; the image
    // must be unmounted for real before devsim ends, so a kept flash is
    // complete when the next run attaches it.
    bool ok = false;
    for (int attempt = 0; attempt < 500 && !ok; ++attempt) {
      ok = ::umount2(s.flashMount.c_str(), 0) == 0;
      if (!ok && errno != EBUSY) break;
      if (!ok) ::usleep(10000);
    }
    if (!ok) {
      std::fprintf(stderr, "devsim: %s\n", ErrnoText("cannot unmount the flash " + s.flashMount, errno).c_str());
    } else {
      s.flashMounted = false;
    }
  }
  if (!options.keepWork && !s.work.empty()) {
    if (s.flashMounted) {
      std::fprintf(stderr, "devsim: leaving %s behind (the flash is still mounted)\n", s.work.c_str());
    } else {
      RemoveTreeOnOneFs(s.work);
    }
  } else if (!s.work.empty()) {
    std::fprintf(stderr, "devsim: scratch directory kept: %s\n", s.work.c_str());
  }
}

}  // namespace

uint64_t CountLogRecords(const std::string& text) {
  uint64_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (UpgradeLogStampLength(std::string_view(text).substr(start, end - start)) > 0) ++count;
    start = end + 1;
  }
  return count;
}

Event ParseSyslogDatagram(const std::string& datagram, uint64_t micros) {
  Event e;
  e.kind = "syslog";
  e.micros = micros;
  std::string rest = datagram;
  int priority = 13;  // user.notice: what syslog assumes without a prefix
  if (!rest.empty() && rest[0] == '<') {
    const size_t close = rest.find('>');
    if (close != std::string::npos && close > 1 && close < 5 &&
        rest.find_first_not_of("0123456789", 1) == close) {
      priority = std::atoi(rest.c_str() + 1);
      rest.erase(0, close + 1);
    }
  }
  // "Mmm dd hh:mm:ss " as the C library stamps it.
  if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' &&
      rest[15] == ' ') {
    rest.erase(0, 16);
  }
  const size_t colon = rest.find(": ");
  if (colon != std::string::npos && rest.find(' ') > colon) {
    e.name = rest.substr(0, colon);
    const size_t bracket = e.name.find('[');
    if (bracket != std::string::npos) e.name.erase(bracket);
    rest.erase(0, colon + 2);
  }
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0')) rest.pop_back();
  e.fields = {std::to_string(priority), rest};
  return e;
}

std::vector<Event> MergeByTime(const std::vector<Event>& recorded, const std::vector<Event>& received) {
  // The record's own order is kept (it is the order of the writes); the
  // received messages are slotted in by their time of arrival.
  std::vector<Event> all;
  all.reserve(recorded.size() + received.size());
  size_t j = 0;
  for (const Event& e : recorded) {
    while (j < received.size() && received[j].micros < e.micros) all.push_back(received[j++]);
    all.push_back(e);
  }
  while (j < received.size()) all.push_back(received[j++]);
  return all;
}

int RunDevice(const Options& options, RunOutcome& outcome) {
  if (::geteuid() != 0) {
    outcome.failure =
        "needs root: the flash is an ext4 file system on a loop device, which a user namespace "
        "cannot mount (run as root, e.g. with sudo)";
    return kExitFailure;
  }
  Setup s;
  std::string error;
  if (!FindToolsDir(options, s.toolsDir, error) || !MakeWorkDir(options, s.work, error)) {
    outcome.failure = error;
    return kExitFailure;
  }
  // Everything mounted from here on exists only in this private namespace
  // and goes away with it, whatever happens to devsim.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    outcome.failure = ErrnoText("cannot make a private mount namespace", errno);
    RemoveTreeOnOneFs(s.work);
    return kExitFailure;
  }
  int exitStatus = kExitFailure;
  if (!PrepareImage(options, s, error) || !SetUpDevice(options, s, outcome, error)) {
    outcome.failure = error;
    TearDown(options, s, outcome);
    return kExitFailure;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  sigset_t oldMask;
  ::sigprocmask(SIG_BLOCK, &handled, &oldMask);
  UniqueFd signalFd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  int statusPipe[2];
  if (!signalFd || ::pipe2(statusPipe, O_CLOEXEC) != 0) {
    outcome.failure = ErrnoText("cannot set up supervision", errno);
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  UniqueFd statusRead(statusPipe[0]);
  UniqueFd statusWrite(statusPipe[1]);
  LogWriteWatch watch;
  if (options.havePowerCut && !watch.Prepare(error)) {
    outcome.failure = error;
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  LogWriteWatch* const cutWatch = options.havePowerCut ? &watch : nullptr;
  Say(options, "booting");
  outcome.bootMicros = MonotonicMicros();
  const pid_t init = CloneIntoPidNamespace();
  if (init < 0) {
    outcome.failure = ErrnoText("cannot start the device in a new PID namespace", errno);
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  if (init == 0) {
    statusRead.Reset();
    DeviceInit(options, s, cutWatch, statusWrite.Release());
  }
  statusWrite.Reset();
  // A power cut or watchdog reset must land right after the event that
  // triggers it, before the device goes on: a real-time priority lets the
  // supervisor preempt the device's processes. Best effort.
  struct sched_param param {};
  param.sched_priority = 1;
  ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);

  Supervisor supervisor(options, s, outcome, cutWatch);
  exitStatus = supervisor.Run(init, statusRead.Get(), signalFd.Get());
  param.sched_priority = 0;
  ::sched_setscheduler(0, SCHED_OTHER, &param);

  std::vector<Event> recorded;
  if (!ReadEventFile(s.recordFile, recorded)) {
    std::fprintf(stderr, "devsim: cannot read the event record %s\n", s.recordFile.c_str());
  }
  outcome.events = MergeByTime(recorded, outcome.syslog);
  TearDown(options, s, outcome);
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  return exitStatus;
}

}  // namespace qv::devsim
