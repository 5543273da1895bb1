#pragma once
// GoogleTest helper: build a device image, run a command in a simulated
// router (devsim), read the report and the flash afterwards.
//
//   QV_DEVSIM_REQUIRE();  // tests/support/device_required.h
//   qv::devsim::testing::Device dev;
//   dev.File("/etc/qv_version", "1.9.5.0\n").FreeSpace(200 << 20).Daemons();
//   auto run = dev.Shell("touch /etc/upgrade_started; mount -o remount /");
//   EXPECT_EQ(run.report.CommandLines(), (std::vector<std::string>{"mount -o remount /"}));
//   EXPECT_TRUE(dev.Exists("/etc/upgrade_started"));  // on the kept flash
//
// The first Run copies the image onto a new flash; every later Run reboots
// from the flash the previous one left (empty RAM). Hardware settings
// (sysfs, dev files, kernel, options) apply to every boot; Put and RamFile
// place files at the next boot only.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/exit_status.h"

namespace qv::devsim::testing {

// devsim's own exit statuses (see devsim --help).
using qv::devsim::kExitFailure;
using qv::devsim::kExitReset;
using qv::devsim::kExitTimeout;
using qv::devsim::kExitUsage;

struct CommandEvent {
  uint64_t atMs = 0;
  int64_t pid = 0;
  std::string tool;
  std::vector<std::string> args;
  // The tool and its arguments joined by blanks: "mount -o remount,compr=zlib /".
  std::string Line() const;
};

struct SignalEvent {
  uint64_t atMs = 0;
  int64_t pid = 0;
  std::string program;
  int signal = 0;
};

// A message the device sent to the system log (/dev/log).
struct SyslogEvent {
  uint64_t atMs = 0;
  int priority = 0;  // facility * 8 + severity (LOG_ERR is 3, LOG_INFO 6, LOG_DEBUG 7)
  std::string ident;
  std::string message;
  int Severity() const { return priority & 7; }
};

struct ProcessEntry {
  int64_t pid = 0;
  std::string name;
  std::string cmdline;
};

struct Report {
  bool valid = false;  // the report was written and parsed
  std::string parseError;
  std::string text;  // the report as devsim wrote it (JSON)

  int exitStatus = -1;  // devsim's exit status
  std::string result;   // "exit", "signal", "reset", "timeout", "interrupted", "failure"
  int status = -1;      // exit status ("exit") or signal number ("signal")
  std::string failure;  // reason ("failure")

  std::string resetCause;  // "watchdog" or "power-cut"
  uint64_t resetAtMs = 0;
  uint64_t countdownMs = 0;   // watchdog: the value that ran out
  uint64_t resetAfterMs = 0;  // watchdog: from its last write to the reset
  uint64_t powerCutRecords = 0;
  std::string logAtCut;  // /tmp/upgrade_log at the power cut

  bool watchdogArmed = false;
  uint64_t watchdogLastValue = 0;
  uint64_t watchdogWrittenAtMs = 0;
  uint64_t watchdogWrites = 0;

  std::vector<CommandEvent> commands;  // stub commands, in order
  std::vector<SignalEvent> signals;    // signals received by fakes, in order
  std::vector<std::string> starts;     // fake programs started, in order
  std::vector<SyslogEvent> syslog;     // system-log messages, in order
  // Every event in order, one line each: "command mount -o remount /",
  // "signal rsyslogd 9", "start fake-watchdog -t 5", "syslog 6 text".
  std::vector<std::string> timeline;
  std::vector<ProcessEntry> processes;  // alive at the end (or at the reset)

  uint64_t freeAtBoot = 0;
  uint64_t freeAtEnd = 0;
  uint64_t durationMs = 0;

  bool Reset() const { return result == "reset"; }
  // Every stub command as a line (see CommandEvent::Line), in order.
  std::vector<std::string> CommandLines() const;
  // Only those of one tool.
  std::vector<std::string> CommandLines(const std::string& tool) const;
  // The signals `program` received, in order.
  std::vector<int> SignalsOf(const std::string& program) const;
  bool ProcessAlive(const std::string& name) const;
  // The system-log messages (text only), optionally of one severity.
  std::vector<std::string> SyslogMessages(int severity = -1) const;
};

struct RunResult {
  int exitStatus = -1;  // devsim's exit status: the command's, or 120, 121, 125
  std::string output;   // the command's standard output
  std::string errors;   // standard error of the command and devsim
  Report report;
};

// A command for a program built by this project, runnable in the device:
// in a cross build the target's emulator comes first.
std::vector<std::string> TargetCommand(const std::string& program,
                                       const std::vector<std::string>& args = {});

// `word` quoted for the device's shell: in single quotes, an embedded single
// quote written as '\''.
std::string ShellQuote(const std::string& word);

// TargetCommand(program, args) as one shell command line, every word quoted.
std::string TargetCommandLine(const std::string& program,
                              const std::vector<std::string>& args = {});

class Device {
 public:
  Device();
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // True when devsim runs here and can isolate a device (needs root); else
  // `why` says what is missing. Checked once per process.
  static bool Available(std::string& why);

  // --- image, copied onto the flash before the first boot ---------------
  Device& File(const std::string& path, const std::string& content, mode_t mode = 0644);
  Device& Directory(const std::string& path, mode_t mode = 0755);
  Device& Symlink(const std::string& path, const std::string& target);
  // A copy of a host file (keeps its mode unless `mode` is given).
  Device& HostFile(const std::string& path, const std::string& hostPath, mode_t mode = 0);

  // --- files placed at the next boot only (RAM disks, or the flash) ------
  Device& RamFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  Device& Put(const std::string& path, const std::string& hostPath);

  // --- hardware and options, every boot ----------------------------------
  Device& Sysfs(const std::string& path, const std::string& value);
  Device& DevFile(const std::string& path, const std::string& hostPath);
  Device& FlashSize(uint64_t bytes);
  Device& FreeSpace(uint64_t bytes);  // every boot from now on
  Device& NoFreeSpace();              // stop setting it
  Device& Kernel(const std::string& versionText);
  Device& Daemons();  // the 28 daemons the upgrade stops
  Device& Busybox(bool on = true);
  Device& FastReset(bool on = true);
  Device& PowerCutAfterRecords(uint64_t records);  // next boot only
  Device& Fail(const std::string& tool, int status);
  Device& Timeout(unsigned seconds);

  // --- running -----------------------------------------------------------
  RunResult Run(const std::vector<std::string>& command);
  RunResult Shell(const std::string& script) { return Run({"/bin/sh", "-c", script}); }

  // --- the kept flash, read by booting it without changing it -------------
  // Runs `command` on a copy of the kept flash; the copy is discarded.
  RunResult Inspect(const std::vector<std::string>& command);
  // Content of a file on the device after the last run (flash over host).
  [[nodiscard]] bool ReadFile(const std::string& path, std::string& content);
  bool Exists(const std::string& path);

  const std::string& ScratchDir() const { return scratch_; }
  const std::string& StateDir() const { return stateDir_; }

 private:
  // devsim's command line for the next Run, or for an Inspect.
  std::vector<std::string> CommandLine(const std::vector<std::string>& command, bool inspect) const;
  std::string ImagePath(const std::string& devicePath);
  RunResult Launch(const std::vector<std::string>& args);

  std::string scratch_;
  std::string imageDir_;
  std::string stateDir_;
  bool booted_ = false;
  unsigned serial_ = 0;
  std::vector<std::string> hardware_;  // arguments for every boot
  std::vector<std::string> nextBoot_;  // arguments for the next boot only
  bool haveFree_ = false;
  uint64_t free_ = 0;
  uint64_t flashSize_ = 0;
  unsigned timeout_ = 300;
};

}  // namespace qv::devsim::testing
