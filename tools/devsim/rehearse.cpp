/*
 * Runs a package's upgrade in a simulated device and tells how it ended. Rehearse checks its
 * input, prepares a work directory and an origin, and starts this same executable as "devsim run"
 * through RunSelf. It then joins three sources into a Summary: the JSON report of that run, the
 * flash it left, and what the ValidatorWatch saw. JudgeRun draws the verdict from the log records
 * that are new on the flash. The flash can be read only after the device has ended, and the work
 * directory goes last unless it is to be kept.
 */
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/devsim/device.h"
#include "tools/devsim/flash.h"
#include "tools/devsim/flash_diff.h"
#include "tools/devsim/fleet.h"
#include "tools/devsim/log_records.h"
#include "tools/devsim/options.h"
#include "tools/devsim/power_cuts.h"
#include "tools/devsim/rehearse_summary.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/validator_watch.h"
#include "utils/owner.h"
#include "utils/tmp_paths.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

namespace {

using upgrader::utils::UniqueDir;
using upgrader::utils::UniqueFd;

// The upgrader's companion programs, as the device's scripts start them.
const char kWatchdog[] = "fake-watchdog -t 5";
const char kLed[] = "fake-led --pattern upgrade";
constexpr time_t kHeartbeatSeconds = 15;
constexpr size_t kOutputTailLines = 10;
const char kTrustFile[] = "/etc/qv_upgrade_trust.pem";
// Used twice, and the two must agree: a reference image is given these programs, and ReadFlash
// looks for each of them under its parked name.
const char* const kAutoStart[] = {"/sbin/qv_monitor", "/usr/sbin/qvsshd", "/sbin/nvlogger"};

// A file directly under the root gives an empty text, which still works for the caller here, as it
// appends a path that begins with a slash.
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A router of a reference origin: the stand-in /usr/bin/vek the upgrader
// recognises, a version file, the auto-start daemons it parks and the
// service files a 1.8.8.9 run rewrites.
bool MakeReferenceImage(const std::string& from, const std::string& image, std::string& error) {
  // Any value but "1.9" takes the second program, so the caller has to let through just the two
  // release names.
  const std::string vek =
      std::string(QV_DEVSIM_REFERENCE_DIR) + (from == "1.9" ? "/vek-1.9-3" : "/vek-1.8.8.9-a");
  // The files below go into these directories; /etc itself comes into being as a parent of the
  // first one.
  for (const char* dir : {"/etc/systemd/system/getty.target.wants", "/usr/bin", "/usr/sbin",
                          "/sbin", "/var/log", "/home"}) {
    if (!MakeDirs(image + dir, 0755, error)) return false;
  }
  if (!WriteFile(image + "/etc/qv_version", from == "1.9" ? "1.9.4.0\n" : "1.8.8.9\n", 0644,
                 error) ||
      !WriteFile(image + "/etc/motd", "release " + from + " before the upgrade\n", 0644, error) ||
      !WriteFile(image + "/etc/systemd/system/default.target", "[Unit]\n", 0644, error) ||
      !WriteFile(image + "/etc/systemd/system/getty.target.wants/user@example.com", "[Unit]\n",
                 0644, error) ||
      !WriteFile(image + "/var/log/upgrade_log", "", 0644, error) ||
      !CopyFileSparse(vek, image + "/usr/bin/vek", error)) {
    return false;
  }
  for (const char* binary : kAutoStart) {
    if (!WriteFile(image + binary, "#!/bin/sh\nexit 0\n", 0755, error)) return false;
  }
  return true;
}

// Written by the signal handler and read by the loop in RunSelf, hence the one type that the
// language allows for this.
volatile sig_atomic_t gStopSignal = 0;

void NoteStop(int sig) { gStopSignal = sig; }

// Runs devsim itself with `args`, standard output and error into `logPath`.
// On a terminal a heartbeat line tells that the device still runs; SIGINT
// or SIGTERM asks the device to stop (devsim run then writes its report).
// `watch` follows the device's processes. Returns its exit status, or -1.
int RunSelf(const std::vector<std::string>& args, const std::string& logPath,
            ValidatorWatch& watch) {
  const std::string self = SelfExecutable();
  // These pointers lead into `self` and `args`, which have to stay unchanged until the child has
  // called execv.
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Installed before the fork, so a stop request that arrives right after it is noted and not
  // lost. The child puts the former handling back before it becomes the device.
  StopSignals stopSignals(NoteStop);  // the wait below wakes up
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    stopSignals.Restore();
    // The descriptor itself closes at execv, but the copies made by dup2 do not inherit that flag,
    // so standard output and error stay open in the device.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The caller takes this status as "the device could not be run", the same as for a failed
    // execv.
    if (log < 0) ::_exit(kExitFailure);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(kExitFailure);
  }
  watch.Follow(pid);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const time_t started = ::time(nullptr);
  time_t lastBeat = started;
  bool forwarded = false;
  int status = 0;
  for (;;) {
    // Polls instead of blocking, because the same loop has to forward a stop request and print the
    // heartbeat.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    // Forwarded once, and as SIGTERM for an interrupt too. The loop then goes on waiting, so that
    // the device can finish its report.
    if (gStopSignal != 0 && !forwarded) {
      forwarded = true;
      std::fprintf(stderr, "devsim rehearse: %s: stopping the device\n",
                   gStopSignal == SIGINT ? "interrupted" : "terminated");
      ::kill(pid, SIGTERM);
    }
    const time_t now = ::time(nullptr);
    if (terminal && now - lastBeat >= kHeartbeatSeconds) {
      lastBeat = now;
      std::fprintf(stderr, "devsim rehearse: the device still runs (%lld s; its output: %s)\n",
                   static_cast<long long>(now - started), logPath.c_str());
    }
    ::usleep(200 * 1000);
  }
  stopSignals.Restore();
  // A child that was ended by a signal has no exit status and counts as a device that could not be
  // run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  // Empty records at the end have been dropped by now, so back() is the last record that says
  // something. Both the cut record and the "after ..." step of a timeout rely on that.
  return records;
}

std::string WithoutStamp(const std::string& record) {
  return record.substr(UpgradeLogStampLength(record));
}

// compare stops at the end of a shorter text, so "ab" does not start with "abc" and nothing is
// read past the end. An empty prefix matches every text, which Rehearse needs for a log that was
// empty before the run.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length has to be tested first: the subtraction is unsigned and would wrap for a shorter
  // text, and compare throws on a position past the end.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), std::string::npos, suffix) == 0;
}

// Fills just the fields that belong to the kind of end; the others keep their defaults.
RunEnd ReadRunEnd(const Json& result) {
  RunEnd e;
  e.kind = JsonText(result, "/kind");
  if (e.kind == "reset") {
    // Every reset that the report does not put down to the watchdog counts as a power cut.
    e.by = JsonText(result, "/cause") == "watchdog" ? "watchdog" : "power_cut";
    if (e.by == "watchdog") {
      e.countdownMs = JsonInt(result, "/countdown_ms");
    } else {
      // The cut falls right after a record, so the last one in the report's log names the place.
      const std::vector<std::string> records = Records(JsonText(result, "/log"));
      if (!records.empty()) e.cutRecord = WithoutStamp(records.back());
    }
  } else if (e.kind == "exit") {
    e.status = JsonInt(result, "/status");
  } else if (e.kind == "interrupted") {
    e.signal = JsonInt(result, "/signal");
  } else if (e.kind == "timeout") {
    e.seconds = static_cast<uint64_t>(JsonInt(result, "/seconds"));
  }
  return e;
}

// The last `count` lines of `text`.
std::vector<std::string> LastLines(const std::string& text, size_t count) {
  // A line feed at the end does not open another line: the last 2 lines of "a\nb\nc\n" are "b" and
  // "c".
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "devsim rehearse: %s\n", message.c_str());
  return kExitUsage;
}

// Reads what the run left on the flash: the upgrade log, the marker, the
// parked binaries and the changes against the image (or, with `beforeImg`,
// against the tree of that flash, which is then mounted too, and whose log
// goes to `beforeLog`). The flashes are mounted in a private mount
// namespace of this process only.
bool ReadFlash(const std::string& work, std::string image, const std::string& beforeImg,
               bool textDiffs, Summary& s, std::string& log, std::string& beforeLog,
               std::string& error) {
  // Needs the right to mount. Making the whole tree private keeps the mounts below from spreading
  // to the host. The process stays in this namespace for the rest of its life, so this belongs
  // after the device run.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = ErrnoText("cannot make a private mount namespace", errno);
    return false;
  }
  const std::string mnt = work + "/flash-view";
  const std::string beforeMnt = work + "/before-view";
  std::string loop, beforeLoop;
  if (!MakeDirs(mnt, 0700, error) ||
      !MountFlash(work + "/state/flash.img", mnt, work, loop, error)) {
    return false;
  }
  if (!beforeImg.empty()) {
    if (!MakeDirs(beforeMnt, 0700, error) ||
        !MountFlash(beforeImg, beforeMnt, work, beforeLoop, error)) {
      return false;
    }
    // On a flash the device's files lie under "upper", so from here on `image` means the tree of
    // the earlier flash, not a directory of the host.
    image = beforeMnt + "/upper";
  }
  // A missing log is treated as an empty one, so a first upgrade on a fresh device is not taken
  // for one that lost its records.
  if (!ReadFile(image + "/var/log/upgrade_log", beforeLog)) beforeLog.clear();
  const std::string upper = mnt + "/upper";
  if (!ReadFile(upper + "/var/log/upgrade_log", log)) log.clear();
  struct stat st {};
  // lstat, so that a symbolic link counts as present even if its target does not exist in the
  // host's view of the path.
  s.marker = ::lstat((upper + "/etc/upgrade_started").c_str(), &st) == 0;
  for (const char* binary : kAutoStart) {
    if (::lstat((upper + binary + ".disabled").c_str(), &st) == 0) {
      s.parked.push_back(std::string(binary) + ".disabled");
    }
  }
  // Has to come before the unmounting below, since it reads both trees.
  s.flash = CompareFlash(image, upper, textDiffs);
  // Without `beforeImg` the second directory was not made, and both calls simply fail on it; their
  // results are ignored for that reason.
  for (const std::string& m : {mnt, beforeMnt}) {
    ::umount2(m.c_str(), MNT_DETACH);
    ::rmdir(m.c_str());
  }
  return true;
}

}  // namespace

std::string SelfExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not end the text with a zero byte; the size given above leaves room to add one.
  if (n <= 0) return "devsim";
  buf[n] = '\0';
  return buf;
}

// Returns 0 with `work` set, or else the exit status for the caller to return, with the reason
// already printed.
int MakeWorkDir(const std::string& keep, const char* name, std::string& work) {
  std::string error;
  if (!keep.empty()) {
    if (!MakeDirs(keep, 0755, error)) return Refuse(error);
    // Resolved after the directory is made, because realpath fails for a path that does not exist.
    work = AbsolutePath(keep);
    const UniqueDir dir(::opendir(work.c_str()));
    if (!dir) return Refuse(ErrnoText("--keep: cannot read " + work, errno));
    while (const dirent* e = ::readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        // Results of an earlier run would mix with the new ones. The power-cut rehearsal depends
        // on this rule when it places its output files next to the directory.
        return Refuse("--keep: " + work + " is not empty; give a new or empty directory");
      }
    }
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  // mkdtemp writes the chosen name over the six X in the string's own buffer, so `templ` is the
  // real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "devsim rehearse: %s\n",
                 ErrnoText("cannot make a work directory", errno).c_str());
    return kExitFailure;
  }
  work = templ;
  return 0;
}

// Also resolves symbolic links. A path that cannot be resolved comes back unchanged, so the caller
// gets the error when it uses the path.
std::string AbsolutePath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

namespace {
// These texts serve both as the prefix to look for and, by their length, as the place where the
// reason or the signer begins.
const char kSignatureRefused[] = "Unable to verify package signature: ";
const char kSignatureVerified[] = "Package signature verified: ";
}  // namespace

// Goes through all records and lets a later outcome replace an earlier one, so the last that
// matches is the verdict. The signature fields are set apart from it: a record of a verified
// signature followed by "Failed during OS cleanup" gives a failed run with signature "verified".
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
      // Either result line of the upgrade comes after the validator, so both branches tell that it
      // ran. The flag later decides whether its exit status is asked for.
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
      set("refused",
          "finding the package (its name must begin with \"ud\", it must be larger "
          "than 20 MiB)");
    } else if (StartsWith(text, "Unable to parse file: ")) {
      set("refused", "verifying the package");
    } else if (StartsWith(text, kSignatureRefused)) {
      set("refused", "verifying the package signature");
      v.signature = "refused";
      // `reason` has lost its trailing line feeds, but the prefix ends in a space, so the text
      // cannot be shorter than the prefix and substr stays in range.
      v.signatureReason = v.reason.substr(std::strlen(kSignatureRefused));
    } else if (StartsWith(text, kSignatureVerified)) {
      // Leaves the verdict alone, since a verified signature is a step on the way and not an
      // outcome.
      v.signature = "verified";
      v.signer = text.substr(std::strlen(kSignatureVerified));
    }
  }
  return v;
}

// Returns 0 when the upgrade installed, 1 when the run ended in any other way, and the usage or
// failure status when there is no verdict. RehearsePowerCuts relies on these values of its child
// processes.
int Rehearse(const RehearseOptions& options) {
  if (options.powerCuts) return RehearsePowerCuts(options);
  if (IsFleet(options)) return RehearseFleet(options);
  // The checks down to the upgrader's come before the work directory is made, so a refused command
  // line leaves nothing behind.
  struct stat st {};
  if (::stat(options.package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(options.package + ": not a regular file");
  }
  if (!options.bootFrom.empty() && !options.from.empty()) {
    return Refuse("--from and --boot-from exclude each other: a kept flash is its own origin");
  }
  const std::string from = options.from.empty() ? "1.9" : options.from;
  const bool kept = !options.bootFrom.empty();
  // The two release names win over directories of the same name; an image directory called 1.9 has
  // to be given as "./1.9".
  const bool reference = !kept && (from == "1.9" || from == "1.8.8.9");
  if (kept) {
    if (::stat((options.bootFrom + "/flash.img").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Refuse("--boot-from: no kept flash at " + options.bootFrom +
                    "/flash.img (give the state directory a rehearsal's --keep DIR/state or "
                    "devsim run --state left)");
    }
  } else if (!reference) {
    if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Refuse("--from: '" + from + "' is neither 1.9, 1.8.8.9 nor an image directory");
    }
    if (::stat((from + "/flash.img").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return Refuse("--from: " + from +
                    " holds a kept flash (flash.img), not an image of "
                    "one; rehearse on it with --boot-from " +
                    from);
    }
  }
  if (!options.trust.empty() && (::stat(options.trust.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    return Refuse("--trust: " + options.trust + ": not a regular file");
  }
  for (const KeyValue& put : options.puts) {
    if (::stat(put.second.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Refuse("--put: " + put.second + ": not a regular file");
    }
  }
  std::string upgrader = options.upgrader;
  // Found relative to this program: /b/tools/devsim/devsim leads to /b/upgrader/upgrader.
  if (upgrader.empty()) upgrader = Dir(SelfExecutable()) + "/../../upgrader/upgrader";
  if (::access(upgrader.c_str(), X_OK) != 0) {
    return Refuse(upgrader + ": no upgrader there (give --upgrader PATH)");
  }

  std::string error;
  std::string work;
  if (const int status = MakeWorkDir(options.keep, "devsim-rehearse", work); status != 0) {
    return status;
  }
  // Empty for a kept flash, where ReadFlash puts the tree of the earlier flash in its place.
  const std::string image = reference ? work + "/image" : kept ? "" : AbsolutePath(from);
  // From here on every return goes through `finish` or `fail`, or a temporary work directory would
  // stay behind. With --keep it stays even after a failure, for a look at run.log.
  auto finish = [&](int status) {
    if (options.keep.empty()) RemoveTreeOnOneFs(work);
    return status;
  };
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "devsim rehearse: %s\n", message.c_str());
    return finish(kExitFailure);
  };
  if (reference && !MakeReferenceImage(from, image, error)) return fail(error);
  // The flash as it was before the run, for the comparison: a copy, so the
  // kept state is never mounted (nor changed) by the rehearsal.
  const std::string beforeImg = kept ? work + "/before.img" : "";
  if (kept && !CopyFileSparse(AbsolutePath(options.bootFrom) + "/flash.img", beforeImg, error)) {
    return fail(error);
  }

  // The package keeps its own file name in the device, because the upgrader finds it by that name.
  const std::string name = Base(options.package);
  std::vector<std::string> args = {"run"};
  if (kept) {
    args.insert(args.end(), {"--boot-from", AbsolutePath(options.bootFrom)});
  } else {
    args.insert(args.end(), {"--image", image});
  }
  // State, report and log all go into the work directory, where the steps after the run look for
  // them: ReadFlash opens state/flash.img there.
  args.insert(args.end(),
              {"--state", work + "/state", "--daemons", "--fast-reset", "--report",
               work + "/report.json", "--timeout", std::to_string(options.timeoutSeconds), "--put",
               "/tmp/ramdisk/" + name + "=" + AbsolutePath(options.package)});
  if (!options.trust.empty()) {
    // The device holds its trust file as root's, readable by all and
    // writable by root alone, whatever the host copy's owner and mode.
    const std::string trust = work + "/trust.pem";
    if (!CopyFileSparse(options.trust, trust, error)) return fail(error);
    // Through a descriptor of the copy itself: a link put in its place is
    // not followed.
    const UniqueFd copy(::open(trust.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy || ::fchown(copy.Get(), 0, 0) != 0 || ::fchmod(copy.Get(), 0644) != 0) {
      return fail(ErrnoText("cannot set the owner and mode of " + trust, errno));
    }
    args.insert(args.end(), {"--put", std::string(kTrustFile) + "=" + trust});
  }
  for (const KeyValue& put : options.puts) {
    args.insert(args.end(), {"--put", put.first + "=" + AbsolutePath(put.second)});
  }
  if (options.busybox) args.push_back("--busybox");
  if (options.haveFree) args.insert(args.end(), {"--free", std::to_string(options.freeBytes)});
  if (options.powerCutRecords != 0) {
    args.insert(args.end(), {"--power-cut-after-records", std::to_string(options.powerCutRecords)});
  }
  // What follows "--" is the command for the device. The watchdog and LED commands contain spaces
  // but are passed as one argument each, as the upgrader takes them as whole command texts.
  args.insert(args.end(), {"--", AbsolutePath(upgrader), kWatchdog, kLed});
  // Where the upgrader extracts the validator, for either origin.
  ValidatorWatch watch({qv::upgrader::utils::kTmpValidatorPath, "/home/tmp/fs-validator"});
  // The result is dropped on purpose: the verdict comes from the log, and the watch adds just the
  // validator's exit status.
  static_cast<void>(watch.Start());
  const int status = RunSelf(args, work + "/run.log", watch);
  watch.Stop();
  std::string runLog, reportText;
  if (!ReadFile(work + "/run.log", runLog)) runLog.clear();
  Json report;
  // Other nonzero statuses are let through, since the report then tells how the run ended. Without
  // a report that can be parsed there is nothing to judge, so the device's whole output is shown
  // instead.
  if (status == kExitFailure || status < 0 || !ReadFile(work + "/report.json", reportText) ||
      !qv::tools::ParseJson(reportText, report, error)) {
    std::fprintf(stderr, "devsim rehearse: the device could not be run:\n%s", runLog.c_str());
    return finish(kExitFailure);
  }

  Summary s;
  s.package = options.package;
  s.fromKind = kept ? "kept_state" : reference ? "release" : "image";
  s.fromValue = kept ? AbsolutePath(options.bootFrom) : reference ? from : image;
  s.end = ReadRunEnd(qv::tools::JsonAt(report, "/result"));
  s.freeBefore = static_cast<uint64_t>(JsonInt(report, "/flash/free_at_boot"));
  s.freeAfter = static_cast<uint64_t>(JsonInt(report, "/flash/free_at_end"));
  std::string log, before;
  if (!ReadFlash(work, image, beforeImg, options.diff, s, log, before, error)) {
    return fail("cannot read the flash: " + error);
  }
  // The copy has served the comparison and equals the flash the user still has, so it goes even
  // with --keep.
  if (kept) ::unlink(beforeImg.c_str());
  // The old log has to be a prefix of the new one, byte for byte. With "A\n" before and "A\nB\n"
  // after, the run added "B\n"; with just "B\n" after, the old records are lost and the whole log
  // counts as this run's.
  s.logBeforeKept = StartsWith(log, before);
  s.recordsBefore = Records(before).size();
  const std::string fresh = s.logBeforeKept ? log.substr(before.size()) : log;
  s.log = Records(fresh);
  // Judged from the new records alone, so the outcome of an earlier upgrade on a kept flash is not
  // taken for this one's.
  s.verdict = JudgeRun(s.log);
  // Asked only if the log shows that the validator ran; otherwise validatorStatus keeps its
  // default.
  s.validatorEnded = s.verdict.validatorRan && watch.Ended(s.validatorStatus);
  if (s.end.kind == "timeout" || s.end.kind == "interrupted") {
    // The log tells how far the run came; the verdict is that it did not end.
    s.verdict.kind = s.end.kind == "timeout" ? "timed out" : "interrupted";
    // Names the last new record as the place where the run stood; empty if it had not written one.
    s.verdict.step = s.log.empty() ? "" : "after \"" + WithoutStamp(s.log.back()) + "\"";
    s.verdict.reason = s.end.kind == "timeout"
                           ? "no reset within " + std::to_string(s.end.seconds) + " s (--timeout)"
                           : "stopped by signal " + std::to_string(s.end.signal);
  }
  if (s.verdict.kind != "installed") s.outputTail = LastLines(runLog, kOutputTailLines);
  if (!options.keep.empty()) {
    s.kept = work;
    // A failure to write these copies is reported but does not change the exit status, which
    // speaks of the upgrade.
    if (!WriteFile(work + "/upgrade_log", log, 0644, error) ||
        !WriteFile(work + "/summary.txt", SummaryText(s), 0644, error) ||
        !WriteFile(work + "/summary.json", SummaryJson(s), 0644, error)) {
      std::fprintf(stderr, "devsim rehearse: %s\n", error.c_str());
    }
  }
  // The one thing written to standard output; messages go to standard error, so that a parent
  // process can parse the JSON form as it is.
  std::fputs((options.json ? SummaryJson(s) : SummaryText(s)).c_str(), stdout);
  return finish(s.verdict.kind == "installed" ? 0 : 1);
}

}  // namespace qv::devsim
