/*
 * Builds the simulated router's file tree in a scratch directory and takes it apart again. The
 * caller first finds the tools and makes the scratch directory, enters a private mount namespace,
 * then runs PrepareImage and SetUpDevice, and calls TearDown whether these succeed or fail. Setup
 * carries the paths, the system-log socket and the two "mounted" flags from one step to the next.
 * The flash image's file system supplies the writable layer of an overlay on the host's root, and
 * tmpfs and bind mounts go on top of that. A failing set-up step returns false with its reason in
 * error and leaves its mounts in place; TearDown goes by the flags to undo them.
 */
#include "tools/devsim/device_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "tools/devsim/busybox.h"
#include "tools/devsim/flash.h"
#include "tools/devsim/sys_util.h"
#include "utils/owner.h"

namespace qv::devsim {

using qv::upgrader::utils::UniqueDir;
using qv::upgrader::utils::UniqueFd;

void Say(const Options& options, const std::string& text) {
  if (options.verbose) std::fprintf(stderr, "devsim: %s\n", text.c_str());
}

// An empty source or data reaches mount(2) as a null pointer, which is how the remounts below pass
// "no source". The error text then names the type instead, as in "cannot mount proc on /x/proc".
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

namespace {

// Two mounts are needed because the kernel ignores MS_RDONLY on the call that creates a bind
// mount; only a remount of the bind makes it read-only. If the second step fails the writable bind
// stays until the root is detached.
bool BindReadOnly(const std::string& source, const std::string& target, std::string& error) {
  if (!Mount(source, target, nullptr, MS_BIND | MS_REC, "", error)) return false;
  return Mount("", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID, "", error);
}

// Purely textual: "/usr/bin/devsim" gives "/usr/bin", "/devsim" gives "/", and a name without a
// slash gives ".".
std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Falls back to the path as given when it cannot be resolved, so a path that does not exist yet
// can still be used; the caller's next system call reports the error if it matters.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Compares resolved names, so two routes to one file through symbolic links are equal, while two
// hard links to it are not.
bool SamePath(const std::string& a, const std::string& b) { return RealPath(a) == RealPath(b); }

}  // namespace

bool FindToolsDir(const Options& options, std::string& dir, std::string& error) {
  if (!options.toolsDir.empty()) {
    dir = RealPath(options.toolsDir);
  } else {
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte of the buffer is held back for the NUL
    // written below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      error = ErrnoText("cannot find devsim's own path in /proc/self/exe", errno);
      return false;
    }
    exe[n] = '\0';
    // An installed devsim finds the tools in its libexec directory; in a
    // build tree they sit beside tools/devsim.
    const std::string bin = Dirname(exe);
    // The macro is a string literal joined to the "/" before it, so the installed location is
    // taken relative to devsim's own directory.
    dir = RealPath(bin + "/" QV_DEVSIM_INSTALLED_TOOLS_DIR);
    struct stat installed {};
    if (::stat(dir.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
      // For a devsim in /b/tools/devsim this is /b/devsim-tools. It is not checked here; the test
      // below serves this path, the installed one and --tools-dir alike.
      dir = RealPath(bin + "/../../devsim-tools");
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "device tools directory " + dir +
            " not found (build the devsim-tools, or give --tools-dir)";
    return false;
  }
  return true;
}

// Makes a new directory with a unique name for each run, below --work-dir, else TMPDIR if set and
// not empty, else /tmp. The caller owns it from a true return on and must remove it.
bool MakeWorkDir(const Options& options, std::string& work, std::string& error) {
  std::string base = options.workDir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  std::string templ = RealPath(base) + "/devsim.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy of the
  // template.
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

// Chooses the flash image and brings it into being: a new file system, or a
// copy of a kept one.
bool PrepareImage(const Options& options, Setup& s, std::string& error) {
  if (!options.state.empty()) {
    // The directory must exist before the next line resolves it again: RealPath leaves a missing
    // path unresolved, and the comparison with --boot-from needs the resolved one.
    if (!MakeDirs(RealPath(options.state), 0755, error)) return false;
    s.image = RealPath(options.state) + "/flash.img";
  } else {
    s.image = s.work + "/flash.img";
  }
  // A kept flash is a router's state (an upgraded one, perhaps): it is
  // booted again, or replaced only when asked for.
  struct stat present {};
  // True when --boot-from and --state name the same directory. The kept flash is then booted in
  // place, so it neither counts as being overwritten nor gets copied onto itself.
  const bool bootsItself =
      !options.bootFrom.empty() && SamePath(RealPath(options.bootFrom) + "/flash.img", s.image);
  // lstat does not follow links, so even a dangling symbolic link named flash.img counts as a kept
  // flash and is not replaced without --force.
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
    // Without --state the copy lands in the scratch directory, so the run leaves the kept flash
    // unchanged. Either way the kept image's size stands and options.flashSize is not used.
    if (!SamePath(kept, s.image) && !CopyFileSparse(kept, s.image, error)) return false;
    return true;
  }
  return CreateFlashImage(s.image, options.flashSize, error);
}

namespace {

bool CopyImageDir(const std::string& image, const std::string& upper, std::string& error) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--image: " + image + " is not a directory";
    return false;
  }
  std::string why;
  // The trailing "/." copies the directory's contents, hidden files included, rather than the
  // directory itself, and "--" keeps a path beginning with "-" from being read as an option.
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

// Looks in fixed places instead of PATH; the first executable candidate wins.
bool FindBusybox(std::string& path, std::string& error) {
  for (const char* candidate :
       {"/bin/busybox", "/usr/bin/busybox", "/usr/sbin/busybox", "/sbin/busybox"}) {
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
  // A node the host lacks is left out without an error. Touch comes first because a file can only
  // be bind-mounted onto an existing file.
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string host = std::string("/dev/") + node;
    if (::access(host.c_str(), F_OK) != 0) continue;
    if (!Touch(dev + "/" + node, 0666, error) ||
        !Mount(host, dev + "/" + node, nullptr, MS_BIND, "", error)) {
      return false;
    }
  }
  const std::pair<const char*, const char*> links[] = {{"fd", "/proc/self/fd"},
                                                       {"stdin", "/proc/self/fd/0"},
                                                       {"stdout", "/proc/self/fd/1"},
                                                       {"stderr", "/proc/self/fd/2"}};
  // These point into the device's /proc and dangle until DeviceInit mounts it.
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
    // Lies in the scratch directory and is bound to /dev/mem below, so both paths reach the same
    // data. ftruncate gives it its full size without allocating blocks.
    UniqueFd mem(::open(s.memFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!mem || ::ftruncate(mem.Get(), static_cast<off_t>(kMemFileSize)) != 0) {
      error = ErrnoText("cannot make the /dev/mem backing file " + s.memFile, errno);
      return false;
    }
  }
  if (!Touch(dev + "/mem", 0640, error) ||
      !Mount(s.memFile, dev + "/mem", nullptr, MS_BIND, "", error)) {
    return false;
  }
  // /dev/log: devsim receives what the device sends to the system log and
  // puts it in the report.
  {
    const std::string path = dev + "/log";
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL. On Linux sun_path has 108 bytes, so 107
    // characters are the longest accepted; a long --work-dir can exceed that.
    if (path.size() >= sizeof addr.sun_path) {
      error = "scratch path too long for the device's /dev/log: " + path;
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Datagrams keep each log message whole, and the non-blocking socket lets a reader drain it
    // without getting stuck. Mode 0666 is needed because sending to a socket file takes write
    // permission on it.
    s.syslog.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.syslog ||
        ::bind(s.syslog.Get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      error = ErrnoText("cannot make the device's /dev/log", errno);
      return false;
    }
    // Asks for 1 MiB so a burst of messages can wait to be read. The result is ignored: the kernel
    // may grant less, and the run goes on.
    int size = 1 << 20;
    ::setsockopt(s.syslog.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Unlike the tools, these binds stay writable, so what the device writes to such a path goes
  // into the host's file itself.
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
      !MakeDirs(s.root + kDeviceBin, 0755, error) ||
      !MakeDirs(s.root + kDeviceDaemons, 0755, error) ||
      !MakeDirs(s.root + kDeviceControl, 0755, error) ||
      !Touch(s.root + kDeviceRecord, 0666, error)) {
    return false;
  }
  // The tools are read-only in the device, but the record and control binds are writable. Both
  // show the scratch directory's own files, so events recorded in the device can be read from
  // s.recordFile after it has ended.
  if (!BindReadOnly(s.toolsDir, s.root + kDeviceBin, error) ||
      !Mount(s.recordFile, s.root + kDeviceRecord, nullptr, MS_BIND, "", error) ||
      !Mount(s.work + "/control", s.root + kDeviceControl, nullptr, MS_BIND, "", error)) {
    return false;
  }
  // Each daemon is a link named after it to the one fake-daemon program. The target is a path as
  // the device sees it, and EEXIST is accepted so a daemon named twice is no error.
  for (const std::string& name : options.daemons) {
    const std::string link = s.root + kDeviceDaemons + "/" + name;
    if (::symlink((std::string(kDeviceBin) + "/fake-daemon").c_str(), link.c_str()) != 0 &&
        errno != EEXIST) {
      error = ErrnoText("cannot make " + link, errno);
      return false;
    }
  }
  if (options.busybox) {
    // The stubs must win over BusyBox's own applets of the same names.
    std::set<std::string> shadowed;
    // Collects the names of the device tools for PrepareBusybox; the test for a leading dot drops
    // "." and ".." along with hidden files.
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
      // A link named "busybox" would collide with the binary it points to, and a name with a slash
      // is no single entry of this directory. The links are relative, so they resolve both in the
      // device and from the host.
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

// Puts an empty tmpfs over /sys and fills it from options.sysfs, creating parent directories as
// needed; the values are written as given, with no newline added.
bool SetUpSys(const Options& options, Setup& s, std::string& error) {
  const std::string sys = s.root + "/sys";
  if (!MakeDirs(sys, 0755, error) ||
      !Mount("devsim-sys", sys, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755", error)) {
    return false;
  }
  for (const KeyValue& kv : options.sysfs) {
    const std::string path = s.root + kv.first;
    if (!MakeDirs(Dirname(path), 0755, error) || !WriteFile(path, kv.second, 0644, error))
      return false;
  }
  return true;
}

}  // namespace

bool SetUpDevice(const Options& options, Setup& s, RunOutcome& outcome, std::string& error) {
  s.flashMount = s.work + "/flash";
  s.root = s.work + "/root";
  s.memFile = s.work + "/mem";
  s.recordFile = s.work + "/record";
  if (!MakeDirs(s.flashMount, 0700, error) || !MakeDirs(s.root, 0755, error) ||
      !MakeDirs(s.work + "/control/fail", 0755, error) ||
      !WriteFile(s.recordFile, "", 0666, error)) {
    return false;
  }
  // Becomes visible in the device as fail/NAME below kDeviceControl once SetUpRun binds the
  // control directory.
  for (const KeyValue& kv : options.fails) {
    if (!WriteFile(s.work + "/control/fail/" + kv.first, kv.second + "\n", 0644, error))
      return false;
  }
  if (options.busybox && !FindBusybox(s.busybox, error)) return false;

  Say(options, "flash image " + s.image);
  std::string loop;
  if (!MountFlash(s.image, s.flashMount, s.work, loop, error)) return false;
  // Set at once, so that a failure in any later step still makes TearDown unmount the flash.
  s.flashMounted = true;
  Say(options, "flash on " + loop + " at " + s.flashMount);
  const std::string upper = s.flashMount + "/upper";
  const std::string workdir = s.flashMount + "/work";
  if (!MakeDirs(upper, 0755, error) || !MakeDirs(workdir, 0755, error)) return false;
  // Must come before the overlay is mounted: changing an upper directory behind a mounted overlay
  // has undefined results. Later additions therefore go through s.root.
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

  // The ramdisk is a tmpfs of its own inside /tmp, so /tmp has to be mounted first or it would
  // hide the ramdisk.
  const std::string tmp = s.root + "/tmp";
  if (!MakeDirs(tmp, 01777, error) ||
      !Mount("devsim-tmp", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", error) ||
      !MakeDirs(tmp + "/ramdisk", 0755, error) ||
      !Mount("devsim-ramdisk", tmp + "/ramdisk", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755",
             error)) {
    return false;
  }
  // Only the mount point is made here. DeviceInit mounts proc itself, since a proc mount shows the
  // PID namespace of the process that mounts it.
  if (!MakeDirs(s.root + "/proc", 0555, error)) return false;
  if (!SetUpSys(options, s, error) || !SetUpDev(options, s, error) ||
      !SetUpRun(options, s, error)) {
    return false;
  }
  // The overlay's lower layer is the host's root file system alone, without what is mounted
  // beneath it. A host directory on another file system appears in the device only when bound
  // here, at the same path.
  for (const std::string& dir : options.binds) {
    const std::string target = s.root + dir;
    if (!MakeDirs(target, 0755, error) || !BindReadOnly(dir, target, error)) return false;
  }
  if (options.haveKernel) {
    // Only written here; DeviceInit binds it over /proc/version once /proc is there. When
    // kernelFile stays empty, that bind is skipped.
    s.kernelFile = s.work + "/version";
    std::string text = options.kernel;
    if (text.empty() || text.back() != '\n') text += '\n';
    if (!WriteFile(s.kernelFile, text, 0444, error)) return false;
  }
  // Copied through s.root after the mounts above, so a file for /tmp or /run lands in the tmpfs
  // there instead of being hidden beneath it, and one for a directory such as /etc lands on the
  // flash.
  for (const KeyValue& kv : options.puts) {
    const std::string target = s.root + kv.first;
    if (!MakeDirs(Dirname(target), 0755, error) || !CopyFileSparse(kv.second, target, error))
      return false;
  }
  // Comes after everything that writes to the flash, so the requested free space is what the
  // device finds at boot. The padding file lies beside the upper directory, not in it, so the
  // device does not see it.
  if (options.haveFree) {
    if (!SetFreeSpace(s.root, s.flashMount + "/devsim-pad", options.freeBytes, error)) return false;
  }
  if (!FreeBytes(s.root, outcome.freeAtBoot)) {
    error = ErrnoText("cannot measure the flash", errno);
    return false;
  }
  struct stat st {};
  // The image's nominal size, not the blocks a sparse file occupies; it stays 0 if stat fails.
  if (::stat(s.image.c_str(), &st) == 0) outcome.flashBytes = static_cast<uint64_t>(st.st_size);
  Say(options, "free at boot " + std::to_string(outcome.freeAtBoot));
  return true;
}

// Works from any stage of set-up, since the flags tell what is mounted. The order matters: the
// overlay uses the flash, so the root goes first, then the flash, then the scratch directory
// holding both mount points.
void TearDown(const Options& options, Setup& s, RunOutcome& outcome) {
  if (s.rootMounted) {
    uint64_t freeBytes = 0;
    // Has to be measured before the unmount. The local variable keeps a failed measurement from
    // touching outcome.freeAtEnd.
    if (FreeBytes(s.root, freeBytes)) outcome.freeAtEnd = freeBytes;
    // A lazy detach takes the root and every mount below it in one call, even while something
    // still has files open there.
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
    // Retries only while the flash is busy, up to 500 times with 10 ms between, about 5 seconds in
    // all; any other error ends the loop at once.
    for (int attempt = 0; attempt < 500 && !ok; ++attempt) {
      ok = ::umount2(s.flashMount.c_str(), 0) == 0;
      if (!ok && errno != EBUSY) break;
      if (!ok) ::usleep(10000);
    }
    if (!ok) {
      std::fprintf(stderr, "devsim: %s\n",
                   ErrnoText("cannot unmount the flash " + s.flashMount, errno).c_str());
    } else {
      s.flashMounted = false;
    }
  }
  if (!options.keepWork && !s.work.empty()) {
    // A flash that would not unmount still sits inside the scratch directory, so the tree is left
    // alone rather than removed around a live mount.
    if (s.flashMounted) {
      std::fprintf(stderr, "devsim: leaving %s behind (the flash is still mounted)\n",
                   s.work.c_str());
    } else {
      RemoveTreeOnOneFs(s.work);
    }
  } else if (!s.work.empty()) {
    std::fprintf(stderr, "devsim: scratch directory kept: %s\n", s.work.c_str());
  }
}

}  // namespace qv::devsim
