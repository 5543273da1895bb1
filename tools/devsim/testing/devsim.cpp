/*
 * Prepares a device image in a scratch directory, runs devsim on it as a child process and turns
 * its JSON report into plain structs. The builder methods either write into the image or collect
 * command-line options, in hardware_ for every boot and in nextBoot_ for one. Run and Inspect pass
 * these through CommandLine to Launch, which waits for the child, collects its output files and
 * calls FillReport. The flag booted_ decides the order of use: image methods must come before the
 * first successful Run, Inspect after it.
 */
#include "tools/devsim/testing/devsim.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tools/common/json.h"
#include "utils/shell.h"

#ifndef QV_DEVSIM_EXECUTABLE
#error "QV_DEVSIM_EXECUTABLE must name the devsim program"
#endif
#ifndef QV_DEVSIM_TARGET_EMULATOR
#define QV_DEVSIM_TARGET_EMULATOR ""
#endif

namespace qv::devsim::testing {

namespace {

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// checks for the file first, as Launch does for the report.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Test set-up faults are programming errors of the test: fail loudly.
[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "devsim testing: %s\n", what.c_str());
  std::abort();
}

void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    // EEXIST is accepted without a look at what is there; a plain file in the way makes the next
    // mkdir or open below it fail instead.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      Fatal("cannot create " + prefix + ": " + std::strerror(errno));
    }
    if (pos == std::string::npos) break;
  }
}

void WriteHostFile(const std::string& path, const std::string& content, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the test below, because buffered data may fail to be written only at this point.
  // The chmod then sets the mode regardless of the umask.
  out.close();
  if (!out || ::chmod(path.c_str(), mode) != 0) Fatal("cannot write " + path);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    // Empty pieces are dropped, so "a;;b" gives "a" and "b", and an empty text gives nothing at
    // all.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> StringList(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : JsonItems(array, "")) out.push_back(JsonText(item));
  return out;
}

void FillReport(Report& r) {
  Json j;
  // Text that does not parse leaves `valid` false, the reason in parseError and the other fields
  // at their defaults.
  if (!ParseJson(r.text, j, r.parseError)) return;
  // A report that parses but lacks the marker value 1 is not valid, yet its fields are still
  // filled in below.
  r.valid = JsonInt(j, "/devsim_report") == 1;
  r.exitStatus = static_cast<int>(JsonInt(j, "/exit_status"));
  const Json& result = JsonAt(j, "/result");
  r.result = JsonText(result, "/kind");
  // `status` holds an exit status or a signal number depending on `result`, and stays -1 for the
  // other kinds, such as a reset.
  if (r.result == "exit") r.status = static_cast<int>(JsonInt(result, "/status"));
  if (r.result == "signal" || r.result == "interrupted")
    r.status = static_cast<int>(JsonInt(result, "/signal"));
  r.failure = JsonText(result, "/reason");
  r.resetCause = JsonText(result, "/cause");
  r.resetAtMs = static_cast<uint64_t>(JsonInt(result, "/at_ms"));
  r.countdownMs = static_cast<uint64_t>(JsonInt(result, "/countdown_ms"));
  r.resetAfterMs = static_cast<uint64_t>(JsonInt(result, "/after_ms"));
  r.powerCutRecords = static_cast<uint64_t>(JsonInt(result, "/records"));
  r.logAtCut = JsonText(result, "/log");
  const Json& wd = JsonAt(j, "/watchdog");
  r.watchdogArmed = JsonBool(wd, "/armed");
  r.watchdogLastValue = static_cast<uint64_t>(JsonInt(wd, "/last_value"));
  r.watchdogWrittenAtMs = static_cast<uint64_t>(JsonInt(wd, "/written_at_ms"));
  r.watchdogWrites = static_cast<uint64_t>(JsonInt(wd, "/writes"));
  // One pass fills both the typed lists and the timeline, so each list keeps the report's order
  // and the timeline shows how events of different kinds interleave.
  for (const Json& e : JsonItems(j, "/events")) {
    const std::string kind = JsonText(e, "/kind");
    if (kind == "command") {
      CommandEvent c;
      c.atMs = static_cast<uint64_t>(JsonInt(e, "/at_ms"));
      c.pid = JsonInt(e, "/pid");
      c.tool = JsonText(e, "/tool");
      c.args = StringList(e["args"]);
      r.commands.push_back(c);
      r.timeline.push_back("command " + c.Line());
    } else if (kind == "signal") {
      SignalEvent s;
      s.atMs = static_cast<uint64_t>(JsonInt(e, "/at_ms"));
      s.pid = JsonInt(e, "/pid");
      s.program = JsonText(e, "/program");
      s.signal = static_cast<int>(JsonInt(e, "/signal"));
      r.signals.push_back(s);
      r.timeline.push_back("signal " + s.program + " " + std::to_string(s.signal));
    } else if (kind == "start") {
      // `starts` keeps the program name alone; its arguments appear only in the timeline.
      r.starts.push_back(JsonText(e, "/program"));
      std::string line = "start " + JsonText(e, "/program");
      for (const Json& a : JsonItems(e, "/args")) line += " " + JsonText(a);
      r.timeline.push_back(line);
    } else if (kind == "syslog") {
      SyslogEvent m;
      m.atMs = static_cast<uint64_t>(JsonInt(e, "/at_ms"));
      m.priority = static_cast<int>(JsonInt(e, "/priority"));
      m.ident = JsonText(e, "/ident");
      m.message = JsonText(e, "/message");
      r.syslog.push_back(m);
      // The timeline shows the severity, not the whole priority: priority 14 is facility 1 with
      // severity 6 and gives "syslog 6 ...".
      r.timeline.push_back("syslog " + std::to_string(m.Severity()) + " " + m.message);
    } else {
      // Other kinds have no list of their own and are found only in the timeline, as the kind and
      // the event's name.
      r.timeline.push_back(kind + " " + JsonText(e, "/name"));
    }
  }
  for (const Json& p : JsonItems(j, "/processes")) {
    r.processes.push_back({JsonInt(p, "/pid"), JsonText(p, "/name"), JsonText(p, "/cmdline")});
  }
  r.freeAtBoot = static_cast<uint64_t>(JsonInt(j, "/flash/free_at_boot"));
  r.freeAtEnd = static_cast<uint64_t>(JsonInt(j, "/flash/free_at_end"));
  r.durationMs = static_cast<uint64_t>(JsonInt(j, "/duration_ms"));
}

}  // namespace

// Arguments are joined without quoting, so one argument "a b" looks like two. Compare `args` where
// that difference matters.
std::string CommandEvent::Line() const {
  std::string line = tool;
  for (const std::string& a : args) line += " " + a;
  return line;
}

std::vector<std::string> Report::CommandLines() const {
  std::vector<std::string> lines;
  for (const CommandEvent& c : commands) lines.push_back(c.Line());
  return lines;
}

std::vector<std::string> Report::CommandLines(const std::string& tool) const {
  std::vector<std::string> lines;
  for (const CommandEvent& c : commands) {
    if (c.tool == tool) lines.push_back(c.Line());
  }
  return lines;
}

std::vector<int> Report::SignalsOf(const std::string& program) const {
  std::vector<int> out;
  for (const SignalEvent& s : signals) {
    if (s.program == program) out.push_back(s.signal);
  }
  return out;
}

// A severity selects exact matches, not that level and worse: 6 leaves out a message of severity
// 3. A negative value selects all messages.
std::vector<std::string> Report::SyslogMessages(int severity) const {
  std::vector<std::string> out;
  for (const SyslogEvent& m : syslog) {
    if (severity < 0 || m.Severity() == severity) out.push_back(m.message);
  }
  return out;
}

bool Report::ProcessAlive(const std::string& name) const {
  for (const ProcessEntry& p : processes) {
    if (p.name == name) return true;
  }
  return false;
}

std::vector<std::string> TargetCommand(const std::string& program,
                                       const std::vector<std::string>& args) {
  // The emulator setting is a list separated by semicolons, so it can carry options of its own:
  // "emu;-x" puts two words before the program.
  std::vector<std::string> command = Split(QV_DEVSIM_TARGET_EMULATOR, ';');
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ShellQuote(const std::string& word) { return qv::upgrader::utils::SingleQuoted(word); }

// Quoting word by word makes the device's shell split the line back into exactly the words of
// TargetCommand, whatever blanks or quotes they contain.
std::string TargetCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& word : TargetCommand(program, args)) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(word);
  }
  return line;
}

Device::Device() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devsim-test.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    Fatal(std::string("cannot make a scratch directory: ") + std::strerror(errno));
  scratch_ = buf.data();
  imageDir_ = scratch_ + "/image";
  // Only a name so far: the directory is not made here, and CommandLine hands the path to devsim
  // for the kept flash.
  stateDir_ = scratch_ + "/state";
  MakeDirs(imageDir_, 0755);
  ::chmod(imageDir_.c_str(), 0755);
}

Device::~Device() {
  // Being set is enough, whatever the value; the scratch directory then stays for a look at the
  // image, the state and the last report.
  if (std::getenv("DEVSIM_KEEP_TEST_DIRS") != nullptr) {
    std::fprintf(stderr, "devsim testing: kept %s\n", scratch_.c_str());
    return;
  }
  ::nftw(scratch_.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool Device::Available(std::string& why) {
  static std::once_flag once;
  static bool available = false;
  static std::string reason;
  // The checks run from cheap to costly, and an early return leaves `available` false. The results
  // are static, so later calls in the process only copy them.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root (loop-mounted flash, namespaces)";
      return;
    }
    if (::access(QV_DEVSIM_EXECUTABLE, X_OK) != 0) {
      reason = std::string(QV_DEVSIM_EXECUTABLE) + " is not built";
      return;
    }
    // The probe calls Launch directly with its own arguments. They ask for no report or kept
    // state, so the exit status alone decides.
    Device probe;
    RunResult r =
        probe.Launch({"run", "--no-service-manager", "--flash-size", "16M", "--", "true"});
    available = r.exitStatus == 0;
    if (!available) reason = "devsim cannot set up a device here: " + r.errors;
  });
  why = reason;
  return available;
}

// File, Directory, Symlink and HostFile all get their host path here, which makes this the one
// place that guards the image: "/etc/x" becomes "/etc/x" below imageDir_.
std::string Device::ImagePath(const std::string& devicePath) {
  if (devicePath.empty() || devicePath[0] != '/' || devicePath.find("/../") != std::string::npos) {
    Fatal("not an absolute device path: " + devicePath);
  }
  if (booted_)
    Fatal("the image is copied at the first boot only; " + devicePath + " comes too late");
  return imageDir_ + devicePath;
}

Device& Device::File(const std::string& path, const std::string& content, mode_t mode) {
  WriteHostFile(ImagePath(path), content, mode);
  return *this;
}

Device& Device::Directory(const std::string& path, mode_t mode) {
  const std::string host = ImagePath(path);
  // Missing parents get 0755; the requested mode goes to the last directory alone, so a strict
  // mode does not spread to the path above it.
  MakeDirs(host, 0755);
  if (::chmod(host.c_str(), mode) != 0) Fatal("cannot chmod " + host);
  return *this;
}

Device& Device::Symlink(const std::string& path, const std::string& target) {
  const std::string host = ImagePath(path);
  // ImagePath returned an absolute path, so a slash is always found. The target is stored as given
  // and has meaning only inside the device.
  const size_t slash = host.rfind('/');
  MakeDirs(host.substr(0, slash), 0755);
  ::unlink(host.c_str());
  if (::symlink(target.c_str(), host.c_str()) != 0) Fatal("cannot make link " + host);
  return *this;
}

Device& Device::HostFile(const std::string& path, const std::string& hostPath, mode_t mode) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) Fatal("no host file " + hostPath);
  // Zero stands for "keep the host's mode": a regular file with st_mode 0100755 gives 0755 once
  // the type bits are masked off.
  WriteHostFile(ImagePath(path), ReadWholeFile(hostPath), mode != 0 ? mode : (st.st_mode & 07777));
  return *this;
}

Device& Device::RamFile(const std::string& path, const std::string& content, mode_t mode) {
  // The serial number gives every call its own host file (put1, put2), so several files queued for
  // one boot do not overwrite each other.
  const std::string host = scratch_ + "/put" + std::to_string(++serial_);
  WriteHostFile(host, content, mode);
  return Put(path, host);
}

// Only the path is recorded, so the host file must still exist, with its final content, when Run
// is called.
Device& Device::Put(const std::string& path, const std::string& hostPath) {
  nextBoot_.push_back("--put");
  nextBoot_.push_back(path + "=" + hostPath);
  return *this;
}

Device& Device::Sysfs(const std::string& path, const std::string& value) {
  hardware_.push_back("--sysfs");
  hardware_.push_back(path + "=" + value);
  return *this;
}

Device& Device::DevFile(const std::string& path, const std::string& hostPath) {
  hardware_.push_back("--dev-file");
  hardware_.push_back(path + "=" + hostPath);
  return *this;
}

// Used only while the flash is first made: CommandLine passes it together with --image, so a call
// after the first boot has no effect. Zero leaves the option out.
Device& Device::FlashSize(uint64_t bytes) {
  flashSize_ = bytes;
  return *this;
}

Device& Device::FreeSpace(uint64_t bytes) {
  // A separate flag, because zero free bytes is a valid request and cannot also mean "not set".
  haveFree_ = true;
  free_ = bytes;
  return *this;
}

Device& Device::NoFreeSpace() {
  haveFree_ = false;
  return *this;
}

Device& Device::Kernel(const std::string& versionText) {
  hardware_.push_back("--kernel");
  hardware_.push_back(versionText);
  return *this;
}

Device& Device::Daemons() {
  hardware_.push_back("--daemons");
  return *this;
}

Device& Device::Busybox(bool on) {
  // False adds nothing, and it does not take back an option that an earlier call added.
  if (on) hardware_.push_back("--busybox");
  return *this;
}

Device& Device::FastReset(bool on) {
  if (on) hardware_.push_back("--fast-reset");
  return *this;
}

Device& Device::PowerCutAfterRecords(uint64_t records) {
  // Kept with the next boot's options, so the Run after the cut boots the same flash without
  // another cut.
  nextBoot_.push_back("--power-cut-after-records");
  nextBoot_.push_back(std::to_string(records));
  return *this;
}

Device& Device::Fail(const std::string& tool, int status) {
  hardware_.push_back("--fail");
  hardware_.push_back(tool + "=" + std::to_string(status));
  return *this;
}

Device& Device::Timeout(unsigned seconds) {
  timeout_ = seconds;
  return *this;
}

std::vector<std::string> Device::CommandLine(const std::vector<std::string>& command,
                                             bool inspect) const {
  // With the default timeout, a first Run gives "run --report R --state S --image I --timeout 300
  // -- command"; a later one has "--boot-from S" in place of the image.
  std::vector<std::string> args = {"run", "--report", scratch_ + "/report.json"};
  if (inspect) {
    // No --state is passed, so the kept flash is read but not replaced. Hardware and next-boot
    // options are left out too, so a pending power cut cannot strike an inspection.
    args.insert(args.end(), {"--boot-from", stateDir_, "--no-service-manager"});
  } else {
    args.insert(args.end(), {"--state", stateDir_});
    if (booted_) {
      args.insert(args.end(), {"--boot-from", stateDir_});
    } else {
      args.insert(args.end(), {"--image", imageDir_});
      if (flashSize_ != 0) args.insert(args.end(), {"--flash-size", std::to_string(flashSize_)});
    }
    if (haveFree_) args.insert(args.end(), {"--free", std::to_string(free_)});
    args.insert(args.end(), hardware_.begin(), hardware_.end());
    args.insert(args.end(), nextBoot_.begin(), nextBoot_.end());
  }
  if (timeout_ != 0) args.insert(args.end(), {"--timeout", std::to_string(timeout_)});
  // Ends devsim's own options, so that words of the command beginning with a dash are not taken
  // for them.
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

RunResult Device::Launch(const std::vector<std::string>& args) {
  RunResult result;
  // Output goes to files instead of pipes, so the parent can simply wait: however much the child
  // writes, it does not block on a reader.
  const std::string out = scratch_ + "/stdout";
  const std::string err = scratch_ + "/stderr";
  // The old report is removed before the start, so a file found afterwards must come from this
  // run.
  const std::string report = scratch_ + "/report.json";
  ::unlink(report.c_str());
  std::vector<char*> argv;
  std::string exe = QV_DEVSIM_EXECUTABLE;
  argv.push_back(exe.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Fatal(std::string("cannot fork: ") + std::strerror(errno));
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process.
    if (o < 0 || e < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Fatal(std::string("cannot wait for devsim: ") + std::strerror(errno));
  }
  // Death by a signal is mapped as shells do it: signal 9 gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = ReadWholeFile(out);
  result.errors = ReadWholeFile(err);
  struct stat st {};
  // devsim may end before it writes a report; `report` then keeps its defaults, with `valid`
  // false.
  if (::stat(report.c_str(), &st) == 0) {
    result.report.text = ReadWholeFile(report);
    FillReport(result.report);
  }
  return result;
}

RunResult Device::Run(const std::vector<std::string>& command) {
  RunResult result = Launch(CommandLine(command, false));
  // Cleared whatever the outcome, so after a failed set-up the files and the power cut must be
  // queued again before another Run.
  nextBoot_.clear();
  // A run that could not even set up leaves no flash to boot from again.
  if (result.exitStatus != kExitFailure && result.exitStatus != kExitUsage) booted_ = true;
  return result;
}

// Leaves booted_ and nextBoot_ alone, so files queued for the next boot still wait for the next
// Run. Before the first boot the result has exit status -1, which ReadFile and Exists treat as a
// failure.
RunResult Device::Inspect(const std::vector<std::string>& command) {
  if (!booted_) {
    RunResult none;
    none.errors = "the device has not run yet: there is no kept flash";
    return none;
  }
  return Launch(CommandLine(command, true));
}

bool Device::ReadFile(const std::string& path, std::string& content) {
  // Each call boots the device once just to run cat. The "--" lets a path begin with a dash, and
  // `content` changes only on success.
  RunResult r = Inspect({"cat", "--", path});
  if (r.exitStatus != 0) return false;
  content = r.output;
  return true;
}

bool Device::Exists(const std::string& path) {
  // `test -e` follows links and fails for a dangling one, hence the second test. The path arrives
  // as $1, after "sh" as $0, so the shell does not interpret its characters.
  RunResult r = Inspect({"/bin/sh", "-c", "test -e \"$1\" || test -L \"$1\"", "sh", path});
  return r.exitStatus == 0;
}

}  // namespace qv::devsim::testing
