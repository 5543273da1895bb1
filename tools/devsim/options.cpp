/*
 * Defines the command line of devsim run and parsing helpers for options. RunOptionTable ties each
 * option to a field of an Options object or to a small function that checks the text and stores
 * it, and the same table yields the option list of the help text. ParseCommandLine checks the
 * verb, lets WalkVerbOptions apply the table to the remaining arguments, and then tests the rules
 * that involve the command or several options. Failures come back as a message in `error`, with
 * nothing printed here.
 */
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qv::devsim {

namespace {

// UsageText puts the generated option list between this text and kUsageTail, so an option is
// described in RunOptionTable and not here.
const char kUsageHead[] = R"(usage: devsim run [OPTIONS] -- COMMAND [ARG...]
       devsim rehearse PKG [--from 1.9|1.8.8.9|IMAGE_DIR] [--keep DIR] [--json] ...
       devsim report FILE
       devsim --help | --version

Runs COMMAND as root inside a simulated router and exits with its status
(128+N when it was ended by signal N), or with 120 when the device reset.

The device:
  /           overlay: the host's / read-only below, the flash above; nothing
              written in the device reaches the host's files
  flash       an ext4 file system (block size 1024, no reserved blocks) on a
              loop device; keeps the per-file compress attribute (chattr +c);
              statvfs("/") in the device reports its figures
  /tmp        tmpfs (RAM, lost at every boot); /tmp/ramdisk a second tmpfs
  /run        tmpfs; /run/devsim holds devsim's tools, record and controls
  /proc       fresh, of the device's own PID namespace (pkill, kill and /proc
              scans see device processes only)
  /sys        tmpfs holding only the attributes given with --sysfs
  /dev        null, zero, full, random, urandom, tty, shm; log (messages sent
              to the system log go into the report); mem: a sparse file of
              0x80057000 bytes whose 32-bit word at 0x80056050 is the
              watchdog count in milliseconds
  PATH        /run/devsim/bin (stubs and fakes) first, then the host's tools
              (with --busybox: BusyBox applets before them, and /bin/sh is
              BusyBox's shell; applets named like a device tool are renamed
              in devsim's copy of BusyBox so the stubs still win, and tools
              BusyBox lacks, such as pkill, stay the host's)
  service-manager runs from boot and records the signals it gets.

Options:
)";
// After the option list.
const char kUsageTail[] = R"(
Watchdog: once a non-zero value is written to the word, it counts down in
milliseconds (the word shows the time left); each new value restarts it, and
the device resets when it reaches 0 (--fast-reset: at once). A reset kills
every device process; RAM is lost, the flash stays as written.

Device tools record to $DEVSIM_RECORD (one event per line) and read controls
from $DEVSIM_CONTROL (fail/TOOL); the stubs are mount, umount (really
unmounts /tmp/ramdisk), systemctl; fakes: service-manager, fake-watchdog,
fake-led (--ignore-sigterm makes them survive SIGTERM), fake-daemon.

devsim rehearse PKG rehearses the upgrade with package PKG on a simulated
router and summarises what it did (devsim rehearse --help).
devsim report FILE prints a saved report as text.

Report (JSON): the command; the result (exit status, signal, or reset with
its cause: watchdog with its countdown, power cut with the records); the
watchdog word's last written value and when; the events in order (stub
commands with their arguments, signals received by fakes and daemons, fake
starts, system-log messages); the processes alive at the end (or at the
reset); the flash figures.

Exit status: the command's; 120 reset; 121 timeout; 125 devsim could not
set up the device (it needs root: loop devices, ext4 and namespaces);
2 bad command line; 126/127 the command could not be run.
)";

// Splits at the first '=', so "a=b=c" gives "a" and "b=c". An empty key is refused, an empty value
// is accepted, and kv is untouched on failure.
bool SplitKeyValue(const std::string& text, KeyValue& kv) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  kv.first = text.substr(0, eq);
  kv.second = text.substr(eq + 1);
  return true;
}

// Refuses a ".." component after the leading slash, in the middle or at the end: "/a/../b" and
// "/a/.." fail while "/a..b" passes. The size test keeps size() - 3 from wrapping round on shorter
// paths.
bool IsAbsoluteDevicePath(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find("/../") == std::string::npos &&
         (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

}  // namespace

// The help text of --daemons states the number of these names, 28, so a change to the list has to
// change that text too. The list is built on the first call and handed out by reference
// afterwards.
const std::vector<std::string>& KillTargetDaemons() {
  static const std::vector<std::string> names = {
      "qv_monitor",    "rsyslogd",     "logrotate", "lldpd",     "snmpd",     "nvlogger",
      "qvsshd",        "sshd",         "dnsmasq",   "pluto",     "openvpn",   "tcpdump",
      "zebra",         "ripd",         "hostapd",   "inadyn",    "diald",     "pppd",
      "vrrpd",         "l2tpd",        "pptp",      "msmtp",     "msp-telit", "msp-quectel",
      "msp-triductor", "msp-broadcom", "msp-ublox", "msp-aztech"};
  return names;
}

// Reads a decimal count with an optional K, M or G suffix in powers of 1024: "64M" is 64 * 1048576
// = 67108864. `value` is written only on success, so a default in the caller's field survives a
// bad text.
bool ParseByteCount(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t multiplier = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K':
    case 'k':
      multiplier = 1024ULL;
      break;
    case 'M':
    case 'm':
      multiplier = 1024ULL * 1024;
      break;
    case 'G':
    case 'g':
      multiplier = 1024ULL * 1024 * 1024;
      break;
    default:
      break;
  }
  // A multiplier of 1 means that no suffix was found and the last character belongs to the number.
  if (multiplier != 1) digits.pop_back();
  uint64_t n = 0;
  if (!ParseUnsignedDecimal(digits, n)) return false;
  // Dividing the limit avoids the overflow that multiplying first would cause: with G, the largest
  // accepted n is 17179869183.
  if (n > std::numeric_limits<uint64_t>::max() / multiplier) return false;
  value = n * multiplier;
  return true;
}

// Returns a function that appends one pair per use, so a repeated option keeps its order on the
// command line. The option name is copied, but `list` is held by reference and must outlive the
// table that uses the function.
qv::tools::OptionTable::Apply KeyValueInto(const std::string& option, std::vector<KeyValue>& list,
                                           bool devicePath) {
  return [option, &list, devicePath](const std::string& text, std::string& error) {
    KeyValue kv;
    if (!SplitKeyValue(text, kv)) {
      error = option + " wants KEY=VALUE, got '" + text + "'";
      return false;
    }
    // Only the key is a path in the device; the value may be a host path or plain text and is not
    // checked here.
    if (devicePath && !IsAbsoluteDevicePath(kv.first)) {
      error = option + ": '" + kv.first + "' is not an absolute device path";
      return false;
    }
    list.push_back(kv);
    return true;
  };
}

// `seconds` is captured by reference and must outlive the returned function; it keeps its old
// value when the text is refused.
qv::tools::OptionTable::Apply SecondsInto(const std::string& option, unsigned& seconds) {
  return [option, &seconds](const std::string& text, std::string& error) {
    uint64_t n = 0;
    // The limit is tested on the 64-bit number, before the cast to unsigned could cut off high
    // bits.
    if (!ParseUnsignedDecimal(text, n) || n > kMaxTimeoutSeconds) {
      error = option + ": '" + text + "' is not a number of seconds (at most " +
              std::to_string(kMaxTimeoutSeconds) + ")";
      return false;
    }
    seconds = static_cast<unsigned>(n);
    return true;
  };
}

namespace {

using qv::tools::OptionTable;
constexpr size_t kHelpColumn = 23;

// `given`, when not null, records that the option was used. --free needs this to tell an explicit
// 0 from no option, while --flash-size passes null and relies on its default.
OptionTable::Apply ByteCountInto(const std::string& option, uint64_t& target, bool* given) {
  return [option, &target, given](const std::string& text, std::string& error) {
    if (!ParseByteCount(text, target)) {
      error = option + ": '" + text + "' is not a byte count";
      return false;
    }
    if (given != nullptr) *given = true;
    return true;
  };
}

// The options of devsim run, in the order of --help, storing into `o`.
OptionTable RunOptionTable(Options& o) {
  // The entries refer to fields of `o`, so `o` must outlive the table. Their order here is the
  // order in the help.
  OptionTable table;
  table.Value("--image", "DIR", "copy DIR onto the flash before the first boot", o.image)
      .Value("--state", "DIR",
             "keep the flash in DIR/flash.img after the run; a flash\n"
             "already kept there is booted only with --boot-from DIR\n"
             "and replaced only with --force",
             o.state)
      .Flag("--force", "let --state replace a flash kept in DIR", o.force)
      .Value("--boot-from", "DIR",
             "boot from the flash kept in DIR (a reboot: empty RAM);\n"
             "without --state the kept flash is not changed",
             o.bootFrom)
      .Value("--flash-size", "BYTES", "size of a new flash (default 256M; K, M, G suffixes)",
             ByteCountInto("--flash-size", o.flashSize, nullptr))
      .Value("--free", "BYTES",
             "make statvfs(\"/\") report exactly this much free space\n"
             "at boot (rounded down to the 1024-byte block)",
             ByteCountInto("--free", o.freeBytes, &o.haveFree))
      .Value("--kernel", "TEXT", "/proc/version shows TEXT",
             [&o](const std::string& text, std::string&) {
               o.kernel = text;
               // Set apart from the text so that an empty TEXT can be told from an option that was
               // not given.
               o.haveKernel = true;
               return true;
             })
      .Value("--sysfs", "PATH=VALUE",
             "create the attribute file PATH (under /sys) holding\n"
             "VALUE exactly (add the line feed yourself)",
             [&o, keyValue = KeyValueInto("--sysfs", o.sysfs, true)](const std::string& text,
                                                                     std::string& error) {
               // KeyValueInto has already appended the pair when it returns true, which is why the
               // next test looks at back(). A pair refused there stays in the list, so the options
               // are not to be used after an error.
               if (!keyValue(text, error)) return false;
               // rfind from position 0 is a prefix test: "/sys/class/x" passes, "/sys" and
               // "/system/x" do not.
               if (o.sysfs.back().first.rfind("/sys/", 0) == 0) return true;
               error = "--sysfs: '" + o.sysfs.back().first + "' is not under /sys/";
               return false;
             })
      .Value("--dev-file", "PATH=HOST",
             "mount the host file HOST at PATH in the device (e.g. a\n"
             "flash partition image at /dev/mtd3); the device reads\n"
             "and writes HOST itself",
             KeyValueInto("--dev-file", o.devFiles, true))
      .Value("--put", "PATH=HOST",
             "copy the host file HOST to PATH at boot (after the RAM\n"
             "disks are mounted, before the free space is set)",
             KeyValueInto("--put", o.puts, true))
      .Value("--bind", "DIR", "show the host directory DIR read-only at the same path",
             [&o](const std::string& text, std::string& error) {
               // "/" passes the path test but is excluded on its own, as the option is for a
               // directory below the root.
               if (!IsAbsoluteDevicePath(text) || text == "/") {
                 error = "--bind: '" + text + "' is not an absolute directory below /";
                 return false;
               }
               o.binds.push_back(text);
               return true;
             })
      .Flag("--daemons", "start fakes of the 28 daemons the upgrade stops",
            [&o] {
              // Appends to the same list as --daemon, so the two options add up and a name given
              // both ways appears twice.
              for (const std::string& name : KillTargetDaemons()) o.daemons.push_back(name);
            })
      .Value("--daemon", "NAME", "start a fake daemon called NAME (repeatable)",
             [&o](const std::string& text, std::string& error) {
               // Linux keeps at most 15 characters of a process name, so a longer one would be cut
               // and no longer match in full.
               if (text.empty() || text.find('/') != std::string::npos || text.size() > 15) {
                 error =
                     "--daemon: '" + text + "' is not a process name (1 to 15 characters, no '/')";
                 return false;
               }
               o.daemons.push_back(text);
               return true;
             })
      .Flag("--no-service-manager", "do not start service-manager",
            [&o] { o.serviceManager = false; })
      .Flag("--busybox", "use BusyBox applets (busybox-static) for the shell tools", o.busybox)
      .Flag("--fast-reset", "reset as soon as the watchdog word is written", o.fastReset)
      .Value("--power-cut-after-records", "N",
             "reset right after the write that makes /tmp/upgrade_log\n"
             "hold N records (lines that begin with a \"YYYYMMDD\n"
             "HH:MM:SS - \" stamp, the day without a leading zero),\n"
             "before that write returns",
             [&o](const std::string& text, std::string& error) {
               // 0 is refused because the cut follows the write that completes record N, and there
               // is no such write for 0.
               if (!ParseUnsignedDecimal(text, o.powerCutRecords) || o.powerCutRecords == 0) {
                 error = "--power-cut-after-records: '" + text + "' is not a positive number";
                 return false;
               }
               o.havePowerCut = true;
               return true;
             })
      .Value("--fail", "TOOL=STATUS", "make device tool TOOL exit with STATUS",
             [&o, keyValue = KeyValueInto("--fail", o.fails, false)](const std::string& text,
                                                                     std::string& error) {
               // The pair is already in o.fails when this returns true; the checks below only
               // decide whether to accept it. The status stays stored as text, and the parsed
               // number serves the range test alone.
               if (!keyValue(text, error)) return false;
               const KeyValue& kv = o.fails.back();
               uint64_t status = 0;
               // The tool must be a bare name, and an exit status has eight bits: "umount=32"
               // passes, "umount=256" and "bin/umount=1" are refused.
               if (kv.first.find('/') == std::string::npos &&
                   ParseUnsignedDecimal(kv.second, status) && status <= 255) {
                 return true;
               }
               error = "--fail wants TOOL=STATUS with STATUS 0..255, got '" + kv.first + "=" +
                       kv.second + "'";
               return false;
             })
      .Value("--env", "NAME=VALUE", "set a variable in the command's environment",
             KeyValueInto("--env", o.env, false))
      .Value("--timeout", "SECONDS", "stop the device after SECONDS (exit 121)",
             SecondsInto("--timeout", o.timeoutSeconds))
      .Value("--report", "FILE", "write a JSON report to FILE", o.report)
      .Value("--tools-dir", "DIR",
             "device tools (default: the build's devsim-tools, or\n"
             "PREFIX/libexec/devsim for an installed devsim)",
             o.toolsDir)
      .Value("--work-dir", "DIR", "where the run's scratch directory is made ($TMPDIR, /tmp)",
             o.workDir)
      .Flag("--keep-work", "leave the scratch directory behind", o.keepWork)
      .Flag("--verbose", "describe the set-up on standard error", o.verbose);
  return table;
}

}  // namespace

// Runs the table over `args` and turns a failure into a message: an unknown option, a missing
// value, or else the text the option's own function supplied. `help` is the command named in the
// unknown-option message. `walk` is overwritten in each case and gives the caller the arguments
// that are not options; `error` is set only for kError.
ParseOutcome WalkVerbOptions(const qv::tools::OptionTable& table,
                             const std::vector<std::string>& args, const std::string& help,
                             qv::tools::Walk& walk, std::string& error) {
  walk = qv::tools::WalkOptions(table, args);
  if (walk.outcome == ParseOutcome::kError) {
    error = walk.error == qv::tools::OptionError::kUnknown
                ? "unknown option '" + walk.option + "' (see " + help + ")"
            : walk.error == qv::tools::OptionError::kNoValue ? walk.option + " needs a value"
                                                             : walk.message;
  }
  return walk.outcome;
}

std::string UsageText() {
  // The table needs an object to bind to even when only its help is wanted; nothing is parsed into
  // this one.
  Options unused;
  return kUsageHead + RunOptionTable(unused).Help(kHelpColumn) + kUsageTail;
}

// On kError `options` may already hold values from the options before the bad one, so the caller
// should use it only after kRun.
ParseOutcome ParseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  if (argc < 2) {
    error = "no command given (see devsim --help)";
    return ParseOutcome::kError;
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") return ParseOutcome::kHelp;
  if (verb == "--version") return ParseOutcome::kVersion;
  // The dispatcher also sends verbs it does not know here, so this is where they are reported.
  if (verb != "run") {
    error = "unknown command '" + verb + "' (see devsim --help)";
    return ParseOutcome::kError;
  }
  qv::tools::Walk walk;
  // Any outcome other than kRun ends parsing here, before the checks below that assume a complete
  // set of options.
  if (const ParseOutcome outcome =
          WalkVerbOptions(RunOptionTable(options), std::vector<std::string>(argv + 2, argv + argc),
                          "devsim --help", walk, error);
      outcome != ParseOutcome::kRun) {
    return outcome;
  }
  // What comes before "--" is options only.
  if (walk.beforeDoubleDash > 0) {
    // This catches a forgotten "--": "devsim run ls" is answered with "unknown option 'ls'"
    // instead of running ls.
    error = "unknown option '" + walk.arguments.front() + "' (see devsim --help)";
    return ParseOutcome::kError;
  }
  options.command = walk.arguments;
  // Covers both a missing "--" and one with nothing after it.
  if (options.command.empty()) {
    error = "no command to run: put it after '--'";
    return ParseOutcome::kError;
  }
  if (!options.image.empty() && !options.bootFrom.empty()) {
    error =
        "--image and --boot-from exclude each other: an image is copied only before the first boot";
    return ParseOutcome::kError;
  }
  // Tested after the walk, on the final value: "--flash-size 8M" parses as 8388608 and is refused
  // here, below 16777216. ByteCountInto itself checks only that the text is a byte count.
  if (options.flashSize < 16ULL * 1024 * 1024) {
    error = "--flash-size: at least 16M";
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace qv::devsim
