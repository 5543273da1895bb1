#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qv::devsim {

namespace {

const char kUsage[] = R"(usage: devsim run [OPTIONS] -- COMMAND [ARG...]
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
  --image DIR          copy DIR onto the flash before the first boot
  --state DIR          keep the flash in DIR/flash.img after the run; a flash
                       already kept there is booted only with --boot-from DIR
                       and replaced only with --force
  --force              let --state replace a flash kept in DIR
  --boot-from DIR      boot from the flash kept in DIR (a reboot: empty RAM);
                       without --state the kept flash is not changed
  --flash-size BYTES   size of a new flash (default 256M; K, M, G suffixes)
  --free BYTES         make statvfs("/") report exactly this much free space
                       at boot (rounded down to the 1024-byte block)
  --kernel TEXT        /proc/version shows TEXT
  --sysfs PATH=VALUE   create the attribute file PATH (under /sys) holding
                       VALUE exactly (add the line feed yourself)
  --dev-file PATH=HOST mount the host file HOST at PATH in the device (e.g. a
                       flash partition image at /dev/mtd3); the device reads
                       and writes HOST itself
  --put PATH=HOST      copy the host file HOST to PATH at boot (after the RAM
                       disks are mounted, before the free space is set)
  --bind DIR           show the host directory DIR read-only at the same path
  --daemons            start fakes of the 28 daemons the upgrade stops
  --daemon NAME        start a fake daemon called NAME (repeatable)
  --no-service-manager do not start service-manager
  --busybox            use BusyBox applets (busybox-static) for the shell tools
  --fast-reset         reset as soon as the watchdog word is written
  --power-cut-after-records N
                       reset right after the write that makes /tmp/upgrade_log
                       hold N records (lines that begin with a "YYYYMMD
                       HH:MM:SS - " stamp), before that write returns
  --fail TOOL=STATUS   make device tool TOOL exit with STATUS
  --env NAME=VALUE     set a variable in the command's environment
  --timeout SECONDS    stop the device after SECONDS (exit 121)
  --report FILE        write a JSON report to FILE
  --tools-dir DIR      device tools (default: the build's devsim-tools, or
                       PREFIX/libexec/devsim for an installed devsim)
  --work-dir DIR       where the run's scratch directory is made ($TMPDIR, /tmp)
  --keep-work          leave the scratch directory behind
  --verbose            describe the set-up on standard error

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

bool SplitKeyValue(const std::string& text, KeyValue& kv) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  kv.first = text.substr(0, eq);
  kv.second = text.substr(eq + 1);
  return true;
}

bool IsAbsoluteDevicePath(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find("/../") == std::string::npos &&
         (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

}  // namespace

const char* UsageText() { return kUsage; }

const std::vector<std::string>& KillTargetDaemons() {
  static const std::vector<std::string> names = {
      "qv_monitor", "rsyslogd",    "logrotate",     "lldpd",        "snmpd",     "nvlogger",
      "qvsshd",     "sshd",        "dnsmasq",       "pluto",        "openvpn",   "tcpdump",
      "zebra",      "ripd",        "hostapd",       "inadyn",       "diald",     "pppd",
      "vrrpd",      "l2tpd",       "pptp",          "msmtp",        "msp-telit", "msp-quectel",
      "msp-triductor", "msp-broadcom", "msp-ublox", "msp-aztech"};
  return names;
}

bool ParseByteCount(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t multiplier = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K': case 'k': multiplier = 1024ULL; break;
    case 'M': case 'm': multiplier = 1024ULL * 1024; break;
    case 'G': case 'g': multiplier = 1024ULL * 1024 * 1024; break;
    default: break;
  }
  if (multiplier != 1) digits.pop_back();
  uint64_t n = 0;
  if (!ParseUnsignedDecimal(digits, n)) return false;
  if (n > std::numeric_limits<uint64_t>::max() / multiplier) return false;
  value = n * multiplier;
  return true;
}

ParseOutcome ParseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  if (argc < 2) {
    error = "no command given (see devsim --help)";
    return ParseOutcome::kError;
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") return ParseOutcome::kHelp;
  if (verb == "--version") return ParseOutcome::kVersion;
  if (verb != "run") {
    error = "unknown command '" + verb + "' (see devsim --help)";
    return ParseOutcome::kError;
  }
  int i = 2;
  auto value = [&](const std::string& name, std::string& out) {
    if (i + 1 >= argc) {
      error = name + " needs a value";
      return false;
    }
    out = argv[++i];
    return true;
  };
  auto keyValue = [&](const std::string& name, std::vector<KeyValue>& list, bool devicePath) {
    std::string text;
    if (!value(name, text)) return false;
    KeyValue kv;
    if (!SplitKeyValue(text, kv)) {
      error = name + " wants KEY=VALUE, got '" + text + "'";
      return false;
    }
    if (devicePath && !IsAbsoluteDevicePath(kv.first)) {
      error = name + ": '" + kv.first + "' is not an absolute device path";
      return false;
    }
    list.push_back(kv);
    return true;
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    if (arg == "--") {
      for (++i; i < argc; ++i) options.command.push_back(argv[i]);
      break;
    } else if (arg == "--help" || arg == "-h") {
      return ParseOutcome::kHelp;
    } else if (arg == "--image") {
      if (!value(arg, options.image)) return ParseOutcome::kError;
    } else if (arg == "--state") {
      if (!value(arg, options.state)) return ParseOutcome::kError;
    } else if (arg == "--boot-from") {
      if (!value(arg, options.bootFrom)) return ParseOutcome::kError;
    } else if (arg == "--report") {
      if (!value(arg, options.report)) return ParseOutcome::kError;
    } else if (arg == "--tools-dir") {
      if (!value(arg, options.toolsDir)) return ParseOutcome::kError;
    } else if (arg == "--work-dir") {
      if (!value(arg, options.workDir)) return ParseOutcome::kError;
    } else if (arg == "--kernel") {
      if (!value(arg, options.kernel)) return ParseOutcome::kError;
      options.haveKernel = true;
    } else if (arg == "--flash-size" || arg == "--free") {
      if (!value(arg, text)) return ParseOutcome::kError;
      uint64_t bytes = 0;
      if (!ParseByteCount(text, bytes)) {
        error = arg + ": '" + text + "' is not a byte count";
        return ParseOutcome::kError;
      }
      if (arg == "--free") {
        options.haveFree = true;
        options.freeBytes = bytes;
      } else {
        options.flashSize = bytes;
      }
    } else if (arg == "--sysfs") {
      if (!keyValue(arg, options.sysfs, true)) return ParseOutcome::kError;
      if (options.sysfs.back().first.rfind("/sys/", 0) != 0) {
        error = "--sysfs: '" + options.sysfs.back().first + "' is not under /sys/";
        return ParseOutcome::kError;
      }
    } else if (arg == "--dev-file") {
      if (!keyValue(arg, options.devFiles, true)) return ParseOutcome::kError;
    } else if (arg == "--put") {
      if (!keyValue(arg, options.puts, true)) return ParseOutcome::kError;
    } else if (arg == "--env") {
      if (!keyValue(arg, options.env, false)) return ParseOutcome::kError;
    } else if (arg == "--fail") {
      if (!keyValue(arg, options.fails, false)) return ParseOutcome::kError;
      const KeyValue& kv = options.fails.back();
      uint64_t status = 0;
      if (kv.first.find('/') != std::string::npos || !ParseUnsignedDecimal(kv.second, status) ||
          status > 255) {
        error = "--fail wants TOOL=STATUS with STATUS 0..255, got '" + kv.first + "=" + kv.second + "'";
        return ParseOutcome::kError;
      }
    } else if (arg == "--bind") {
      if (!value(arg, text)) return ParseOutcome::kError;
      if (!IsAbsoluteDevicePath(text) || text == "/") {
        error = "--bind: '" + text + "' is not an absolute directory below /";
        return ParseOutcome::kError;
      }
      options.binds.push_back(text);
    } else if (arg == "--daemons") {
      for (const std::string& name : KillTargetDaemons()) options.daemons.push_back(name);
    } else if (arg == "--daemon") {
      if (!value(arg, text)) return ParseOutcome::kError;
      if (text.empty() || text.find('/') != std::string::npos || text.size() > 15) {
        error = "--daemon: '" + text + "' is not a process name (1 to 15 characters, no '/')";
        return ParseOutcome::kError;
      }
      options.daemons.push_back(text);
    } else if (arg == "--no-service-manager") {
      options.serviceManager = false;
    } else if (arg == "--busybox") {
      options.busybox = true;
    } else if (arg == "--fast-reset") {
      options.fastReset = true;
    } else if (arg == "--power-cut-after-records") {
      if (!value(arg, text)) return ParseOutcome::kError;
      if (!ParseUnsignedDecimal(text, options.powerCutRecords) || options.powerCutRecords == 0) {
        error = arg + ": '" + text + "' is not a positive number";
        return ParseOutcome::kError;
      }
      options.havePowerCut = true;
    } else if (arg == "--timeout") {
      if (!value(arg, text)) return ParseOutcome::kError;
      uint64_t seconds = 0;
      if (!ParseUnsignedDecimal(text, seconds) || seconds > 86400) {
        error = "--timeout: '" + text + "' is not a number of seconds";
        return ParseOutcome::kError;
      }
      options.timeoutSeconds = static_cast<unsigned>(seconds);
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--keep-work") {
      options.keepWork = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      error = "unknown option '" + arg + "' (see devsim --help)";
      return ParseOutcome::kError;
    }
  }
  if (options.command.empty()) {
    error = "no command to run: put it after '--'";
    return ParseOutcome::kError;
  }
  if (!options.image.empty() && !options.bootFrom.empty()) {
    error = "--image and --boot-from exclude each other: an image is copied only before the first boot";
    return ParseOutcome::kError;
  }
  if (options.flashSize < 16ULL * 1024 * 1024) {
    error = "--flash-size: at least 16M";
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

}  // namespace qv::devsim
