#include "tools/devsim/rehearse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/devsim/device.h"
#include "tools/devsim/flash.h"
#include "tools/devsim/json_writer.h"
#include "tools/devsim/log_records.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/testing/json.h"
#include "utils/owner.h"

namespace qv::devsim {

namespace {

using testing::Json;
using upgrader::utils::UniqueDir;

const char kUsageHead[] =
    R"(usage: devsim rehearse PKG [--from 1.9|1.8.8.9|IMAGE_DIR] [--free BYTES]
                        [--busybox] [--keep DIR] [--json] [--upgrader PATH]

Rehearses the upgrade with package PKG on a simulated router: builds a router
of the origin release (--from 1.9, the default, or 1.8.8.9: the reference
stand-in for /usr/bin/vek that the upgrader recognises and a version file; or
IMAGE_DIR, your own image of the flash), puts PKG in its RAM disk as
/tmp/ramdisk/NAME, runs the upgrader with the usual watchdog and LED
programs ("fake-watchdog -t 5", "fake-led --pattern upgrade") and the 28
daemons it stops, follows it through the watchdog reset and prints a summary:

  outcome      installed, refused (and why) or failed (at which step)
  validator    whether the package's validator ran and how it exited
  reset        how the run ended (the watchdog reset, normally)
  marker       whether /etc/upgrade_started is left (an unfinished upgrade)
  parked       auto-start binaries left parked as NAME.disabled
  free space   on the flash at boot and at the reset
  log          the run's new upgrade-log records, read from the flash
  flash        files added, changed and removed, compared with the image

Options:
)";
// After the option list.
const char kUsageTail[] = R"(
Exit status: 0 installed, 1 refused or failed, 2 bad command line or
package, 125 the device could not be run (devsim needs root).
)";

// The upgrader's companion programs, as the device's scripts start them.
const char kWatchdog[] = "fake-watchdog -t 5";
const char kLed[] = "fake-led --pattern upgrade";
const char* const kAutoStart[] = {"/sbin/qv_monitor", "/usr/sbin/qvsshd", "/sbin/nvlogger"};

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "devsim";
  buf[n] = '\0';
  return buf;
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Absolute(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// A router of a reference origin: the stand-in /usr/bin/vek the upgrader
// recognises, a version file, the auto-start daemons it parks and the
// service files a 1.8.8.9 run rewrites.
bool MakeReferenceImage(const std::string& from, const std::string& image, std::string& error) {
  const std::string vek = std::string(QV_DEVSIM_REFERENCE_DIR) +
                          (from == "1.9" ? "/vek-1.9-3" : "/vek-1.8.8.9-a");
  for (const char* dir : {"/etc/systemd/system/getty.target.wants", "/usr/bin", "/usr/sbin", "/sbin",
                          "/var/log", "/home"}) {
    if (!MakeDirs(image + dir, 0755, error)) return false;
  }
  if (!WriteFile(image + "/etc/qv_version", from == "1.9" ? "1.9.4.0\n" : "1.8.8.9\n", 0644, error) ||
      !WriteFile(image + "/etc/motd", "release " + from + " before the upgrade\n", 0644, error) ||
      !WriteFile(image + "/etc/systemd/system/default.target", "[Unit]\n", 0644, error) ||
      !WriteFile(image + "/etc/systemd/system/getty.target.wants/user@example.com", "[Unit]\n", 0644,
                 error) ||
      !WriteFile(image + "/var/log/upgrade_log", "", 0644, error) ||
      !CopyFileSparse(vek, image + "/usr/bin/vek", error)) {
    return false;
  }
  for (const char* binary : kAutoStart) {
    if (!WriteFile(image + binary, "#!/bin/sh\nexit 0\n", 0755, error)) return false;
  }
  return true;
}

// Runs devsim itself with `args`, standard output and error into `logPath`.
// Returns its exit status, or -1.
int RunSelf(const std::vector<std::string>& args, const std::string& logPath) {
  const std::string self = SelfPath();
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) ::_exit(kExitFailure);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(kExitFailure);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files (anything but directories) under `root`, by path below it.
struct Node {
  mode_t type = 0;
  dev_t rdev = 0;
  std::string path;  // on the host
};

void Walk(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
  const UniqueDir dir(::opendir((root + rel).c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(root, path, out);
    } else {
      out[path] = Node{st.st_mode & S_IFMT, st.st_rdev, root + path};
    }
  }
}

bool SameContent(const Node& a, const Node& b) {
  if (a.type != b.type) return false;
  std::string x, y;
  if (S_ISLNK(a.type)) {
    char bx[PATH_MAX], by[PATH_MAX];
    const ssize_t nx = ::readlink(a.path.c_str(), bx, sizeof bx);
    const ssize_t ny = ::readlink(b.path.c_str(), by, sizeof by);
    return nx == ny && nx >= 0 && std::memcmp(bx, by, static_cast<size_t>(nx)) == 0;
  }
  if (!S_ISREG(a.type)) return a.rdev == b.rdev;
  return ReadFile(a.path, x) && ReadFile(b.path, y) && x == y;
}

// An overlay whiteout: the device removed a file of the layer below.
bool IsWhiteout(const Node& n) { return S_ISCHR(n.type) && n.rdev == makedev(0, 0); }

struct FlashChanges {
  std::vector<std::string> added, changed, removed;
};

FlashChanges Compare(const std::string& image, const std::string& upper) {
  std::map<std::string, Node> before, after;
  Walk(image, "", before);
  Walk(upper, "", after);
  FlashChanges c;
  for (const auto& [path, node] : after) {
    if (IsWhiteout(node)) continue;
    auto it = before.find(path);
    if (it == before.end()) {
      c.added.push_back(path);
    } else if (!SameContent(it->second, node)) {
      c.changed.push_back(path);
    }
  }
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end() || IsWhiteout(it->second)) c.removed.push_back(path);
  }
  return c;
}

// Record texts of an upgrade log, stamp included.
std::vector<std::string> Records(const std::string& log) {
  std::vector<std::string> records;
  for (const LogRecord& record : UpgradeLogRecords(log)) {
    records.push_back(record.stamp + record.text);
    // A record's text may end in line feeds of its own ("...upgrade\n").
    while (!records.back().empty() && records.back().back() == '\n') records.back().pop_back();
  }
  while (!records.empty() && records.back().empty()) records.pop_back();
  return records;
}

std::string WithoutStamp(const std::string& record) {
  return record.substr(UpgradeLogStampLength(record));
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), std::string::npos, suffix) == 0;
}

struct Summary {
  std::string package;
  std::string from;
  RunVerdict verdict;
  std::string resetText;
  Json result;
  std::vector<std::string> log;
  bool marker = false;
  std::vector<std::string> parked;
  uint64_t freeBefore = 0;
  uint64_t freeAfter = 0;
  FlashChanges flash;
  std::string kept;
  std::string output;  // what the upgrader printed
};

std::string ResetText(const Json& result) {
  const std::string& kind = result["kind"].AsString();
  if (kind == "reset" && result["cause"].AsString() == "watchdog") {
    return "by the watchdog (countdown " + std::to_string(result["countdown_ms"].AsInt()) + " ms)";
  }
  if (kind == "reset") return "by a power cut";
  if (kind == "exit") {
    return "none: the upgrader returned " + std::to_string(result["status"].AsInt()) +
           " without a reset";
  }
  if (kind == "timeout") return "none: the run timed out";
  return "none: " + kind;
}

void PrintText(const Summary& s) {
  std::printf("rehearsal of %s on a simulated router (%s)\n", s.package.c_str(), s.from.c_str());
  std::printf("outcome:    %s", s.verdict.kind.c_str());
  if (!s.verdict.step.empty()) std::printf(" at %s", s.verdict.step.c_str());
  if (!s.verdict.reason.empty()) std::printf(": %s", s.verdict.reason.c_str());
  std::printf("\n");
  std::printf("validator:  %s\n", !s.verdict.validatorRan        ? "not run"
                                  : s.verdict.validatorSucceeded ? "ran, exit status 0"
                                                                 : "ran, exit status not 0");
  std::printf("reset:      %s\n", s.resetText.c_str());
  std::printf("marker:     /etc/upgrade_started %s\n",
              s.marker ? "left (the device will see an unfinished upgrade)" : "absent");
  std::string parked;
  for (const std::string& p : s.parked) parked += " " + p;
  std::printf("parked:    %s\n", parked.empty() ? " none" : parked.c_str());
  std::printf("free space: %llu bytes at boot, %llu at the reset\n",
              static_cast<unsigned long long>(s.freeBefore),
              static_cast<unsigned long long>(s.freeAfter));
  std::printf("upgrade log (the run's records, from the flash after the reset):\n");
  if (s.log.empty()) std::printf("  (none)\n");
  for (const std::string& record : s.log) std::printf("  %s\n", record.c_str());
  std::printf("flash (compared with the image):\n");
  if (s.flash.added.empty() && s.flash.changed.empty() && s.flash.removed.empty()) {
    std::printf("  no change\n");
  }
  for (const std::string& p : s.flash.added) std::printf("  added    %s\n", p.c_str());
  for (const std::string& p : s.flash.changed) std::printf("  changed  %s\n", p.c_str());
  for (const std::string& p : s.flash.removed) std::printf("  removed  %s\n", p.c_str());
  if (!s.kept.empty()) {
    std::printf("kept in %s: state/flash.img, report.json, upgrade_log, run.log\n", s.kept.c_str());
  }
}

void PrintJson(const Summary& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("devsim_rehearsal").Int(1);
  w.Key("package").String(s.package);
  w.Key("from").String(s.from);
  w.Key("outcome").BeginObject();
  w.Key("kind").String(s.verdict.kind);
  w.Key("step").String(s.verdict.step);
  w.Key("reason").String(s.verdict.reason);
  w.EndObject();
  w.Key("validator").BeginObject();
  w.Key("ran").Bool(s.verdict.validatorRan);
  if (s.verdict.validatorRan) {
    w.Key("succeeded").Bool(s.verdict.validatorSucceeded);
  } else {
    w.Key("succeeded").Null();
  }
  w.EndObject();
  w.Key("reset").String(s.resetText);
  w.Key("marker").Bool(s.marker);
  w.Key("parked").StringArray(s.parked);
  w.Key("free").BeginObject();
  w.Key("at_boot").Uint(s.freeBefore);
  w.Key("at_reset").Uint(s.freeAfter);
  w.EndObject();
  w.Key("log").StringArray(s.log);
  w.Key("flash").BeginObject();
  w.Key("added").StringArray(s.flash.added);
  w.Key("changed").StringArray(s.flash.changed);
  w.Key("removed").StringArray(s.flash.removed);
  w.EndObject();
  if (s.kept.empty()) {
    w.Key("kept").Null();
  } else {
    w.Key("kept").String(s.kept);
  }
  w.EndObject();
  std::printf("%s\n", w.Text().c_str());
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "devsim rehearse: %s\n", message.c_str());
  return kExitUsage;
}

// Reads what the run left on the flash: the upgrade log, the marker, the
// parked binaries and the changes against the image. The flash is mounted
// in a private mount namespace of this process only.
bool ReadFlash(const std::string& work, const std::string& image, Summary& s, std::string& log,
               std::string& error) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = ErrnoText("cannot make a private mount namespace", errno);
    return false;
  }
  const std::string mnt = work + "/flash-view";
  std::string loop;
  if (!MakeDirs(mnt, 0700, error) ||
      !MountFlash(work + "/state/flash.img", mnt, work, loop, error)) {
    return false;
  }
  const std::string upper = mnt + "/upper";
  if (!ReadFile(upper + "/var/log/upgrade_log", log)) log.clear();
  struct stat st {};
  s.marker = ::lstat((upper + "/etc/upgrade_started").c_str(), &st) == 0;
  for (const char* binary : kAutoStart) {
    if (::lstat((upper + binary + ".disabled").c_str(), &st) == 0) {
      s.parked.push_back(std::string(binary) + ".disabled");
    }
  }
  s.flash = Compare(image, upper);
  ::umount2(mnt.c_str(), MNT_DETACH);
  ::rmdir(mnt.c_str());
  return true;
}

}  // namespace

namespace {

constexpr size_t kHelpColumn = 18;

// The options of devsim rehearse, in the order of --help, storing into `o`.
qv::tools::OptionTable RehearseOptionTable(RehearseOptions& o) {
  qv::tools::OptionTable table;
  table.Value("--from", "WHAT", "origin release or image directory (default 1.9)", o.from)
      .Value("--free", "BYTES", "free space on the flash at boot (K, M, G suffixes)",
             [&o](const std::string& text, std::string& error) {
               if (!ParseByteCount(text, o.freeBytes)) {
                 error = "--free: '" + text + "' is not a byte count";
                 return false;
               }
               o.haveFree = true;
               return true;
             })
      .Flag("--busybox", "the device's shell and tools are BusyBox's", o.busybox)
      .Value("--keep", "DIR",
             "keep the work in DIR (new or empty): state/flash.img (boot\n"
             "it with devsim run --boot-from DIR/state), report.json,\n"
             "upgrade_log, run.log (what the run printed)",
             o.keep)
      .Flag("--json", "the summary as one JSON object", o.json)
      .Value("--upgrader", "PATH", "the upgrader to run (default: this build's)", o.upgrader);
  return table;
}

}  // namespace

std::string RehearseUsageText() {
  RehearseOptions unused;
  return kUsageHead + RehearseOptionTable(unused).Help(kHelpColumn) + kUsageTail;
}

ParseOutcome ParseRehearseCommandLine(int argc, char** argv, RehearseOptions& options,
                                      std::string& error) {
  const qv::tools::OptionTable table = RehearseOptionTable(options);
  const qv::tools::Walk walk =
      qv::tools::WalkOptions(table, std::vector<std::string>(argv + 2, argv + argc));
  if (walk.outcome == ParseOutcome::kError) {
    error = walk.error == qv::tools::OptionError::kUnknown
                ? "unknown option '" + walk.option + "' (see devsim rehearse --help)"
            : walk.error == qv::tools::OptionError::kNoValue ? walk.option + " needs a value"
                                                             : walk.message;
    return ParseOutcome::kError;
  }
  if (walk.outcome != ParseOutcome::kRun) return walk.outcome;
  if (walk.arguments.empty()) {
    error = "no package given (see devsim rehearse --help)";
    return ParseOutcome::kError;
  }
  if (walk.arguments.size() > 1) {
    error = "one package only (see devsim rehearse --help)";
    return ParseOutcome::kError;
  }
  options.package = walk.arguments.front();
  return ParseOutcome::kRun;
}

RunVerdict JudgeRun(const std::vector<std::string>& records) {
  RunVerdict v;
  v.kind = "unknown";
  v.step = "";
  v.reason = "the run left no outcome in the upgrade log";
  for (const std::string& record : records) {
    const std::string text = WithoutStamp(record);
    auto set = [&](const char* kind, const char* step) {
      v.kind = kind;
      v.step = step;
      v.reason = text;
      while (!v.reason.empty() && v.reason.back() == '\n') v.reason.pop_back();
    };
    if (StartsWith(text, "Successful firmware upgrade")) {
      set("installed", "");
      v.validatorRan = v.validatorSucceeded = true;
    } else if (StartsWith(text, "Unsuccessful firmware upgrade")) {
      set("failed", "the validator");
      v.validatorRan = true;
    } else if (StartsWith(text, "Unable to extract files: ")) {
      set("failed", "the extraction");
    } else if (EndsWith(text, ": Both watchdog and led flasher are required")) {
      set("refused", "the command line");
    } else if (text == "Upgrade Error: Modem is not running valid origin version") {
      set("refused", "the origin release check");
    } else if (text == "Failed during OS cleanup") {
      set("failed", "the clean-up");
    } else if (text == "Unable to sufficiently cleanup the OS") {
      set("refused", "the clean-up (not enough free space)");
    } else if (text == "Unable to locate upgrade file") {
      set("refused", "finding the package (its name must begin with \"ud\", it must be larger "
                     "than 20 MiB)");
    } else if (StartsWith(text, "Unable to parse file: ")) {
      set("refused", "verifying the package");
    }
  }
  return v;
}

int Rehearse(const RehearseOptions& options) {
  struct stat st {};
  if (::stat(options.package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(options.package + ": not a regular file");
  }
  const bool reference = options.from == "1.9" || options.from == "1.8.8.9";
  if (!reference && (::stat(options.from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return Refuse("--from: '" + options.from + "' is neither 1.9, 1.8.8.9 nor an image directory");
  }
  std::string upgrader = options.upgrader;
  if (upgrader.empty()) upgrader = Dir(SelfPath()) + "/../../upgrader/upgrader";
  if (::access(upgrader.c_str(), X_OK) != 0) {
    return Refuse(upgrader + ": no upgrader there (give --upgrader PATH)");
  }

  std::string error;
  std::string work;
  if (!options.keep.empty()) {
    if (!MakeDirs(options.keep, 0755, error)) return Refuse(error);
    work = Absolute(options.keep);
    const UniqueDir dir(::opendir(work.c_str()));
    bool empty = true;
    while (dir) {
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    if (!empty) return Refuse("--keep: " + work + " is not empty; give a new or empty directory");
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devsim-rehearse.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::fprintf(stderr, "devsim rehearse: %s\n", ErrnoText("cannot make a work directory", errno).c_str());
      return kExitFailure;
    }
    work = templ;
  }
  const std::string image = reference ? work + "/image" : Absolute(options.from);
  auto finish = [&](int status) {
    if (options.keep.empty()) RemoveTreeOnOneFs(work);
    return status;
  };
  if (reference && !MakeReferenceImage(options.from, image, error)) {
    std::fprintf(stderr, "devsim rehearse: %s\n", error.c_str());
    return finish(kExitFailure);
  }

  const std::string name = Base(options.package);
  std::vector<std::string> args = {"run", "--image", image, "--state", work + "/state", "--daemons",
                                   "--fast-reset", "--report", work + "/report.json", "--timeout",
                                   "600", "--put", "/tmp/ramdisk/" + name + "=" + Absolute(options.package)};
  if (options.busybox) args.push_back("--busybox");
  if (options.haveFree) args.insert(args.end(), {"--free", std::to_string(options.freeBytes)});
  args.insert(args.end(), {"--", Absolute(upgrader), kWatchdog, kLed});
  const int status = RunSelf(args, work + "/run.log");
  std::string runLog, reportText;
  if (!ReadFile(work + "/run.log", runLog)) runLog.clear();
  Json report;
  if (status == kExitFailure || status < 0 || !ReadFile(work + "/report.json", reportText) ||
      !Json::Parse(reportText, report, error)) {
    std::fprintf(stderr, "devsim rehearse: the device could not be run:\n%s", runLog.c_str());
    return finish(kExitFailure);
  }

  Summary s;
  s.package = options.package;
  s.from = reference ? "release " + options.from : "image " + image;
  s.result = report["result"];
  s.resetText = ResetText(s.result);
  s.freeBefore = static_cast<uint64_t>(report["flash"]["free_at_boot"].AsNumber());
  s.freeAfter = static_cast<uint64_t>(report["flash"]["free_at_end"].AsNumber());
  std::string log;
  if (!ReadFlash(work, image, s, log, error)) {
    std::fprintf(stderr, "devsim rehearse: cannot read the flash: %s\n", error.c_str());
    return finish(kExitFailure);
  }
  std::string before;
  if (!ReadFile(image + "/var/log/upgrade_log", before)) before.clear();
  const std::string fresh = StartsWith(log, before) ? log.substr(before.size()) : log;
  s.log = Records(fresh);
  s.verdict = JudgeRun(s.log);
  if (!options.keep.empty()) {
    s.kept = work;
    if (!WriteFile(work + "/upgrade_log", log, 0644, error)) {
      std::fprintf(stderr, "devsim rehearse: %s\n", error.c_str());
    }
  }
  if (options.json) {
    PrintJson(s);
  } else {
    PrintText(s);
  }
  return finish(s.verdict.kind == "installed" ? 0 : 1);
}

}  // namespace qv::devsim
