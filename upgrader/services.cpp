#include "upgrader/services.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "utils/file_helpers.h"
#include "utils/shell.h"
#include "utils/tmp_paths.h"

namespace {

struct AutoStartBinary {
  const char* path;
  const char* parked;
};

// Daemons that the system restarts on its own when they die; killing them is
// not enough, their binaries have to be out of the way.
constexpr AutoStartBinary kAutoStartBinaries[] = {
    {"/sbin/qv_monitor", "/sbin/qv_monitor.disabled"},
    {"/usr/sbin/qvsshd", "/usr/sbin/qvsshd.disabled"},
    {"/sbin/nvlogger", "/sbin/nvlogger.disabled"},
};

// The monitor and the loggers go first so that nothing records or reacts to
// the others going away; the modem handlers go last.
constexpr const char* kStopServicesCommands[] = {
    "pkill -9 qv_monitor",    "pkill -9 rsyslogd",      "pkill -9 logrotate",
    "pkill -9 lldpd",         "pkill -9 snmpd",         "pkill -9 nvlogger",
    "pkill -9 qvsshd",        "pkill -9 sshd",          "pkill -9 dnsmasq",
    "pkill -9 pluto",         "pkill -9 openvpn",       "pkill -9 tcpdump",
    "pkill -9 zebra",         "pkill -9 ripd",          "pkill -9 hostapd",
    "pkill -9 inadyn",        "pkill -9 diald",         "pkill -9 pppd",
    "pkill -9 vrrpd",         "pkill -9 l2tpd",         "pkill -9 pptp",
    "pkill -9 msmtp",         "pkill -9 msp-telit",     "pkill -9 msp-quectel",
    "pkill -9 msp-triductor", "pkill -9 msp-broadcom",  "pkill -9 msp-ublox",
    "pkill -9 msp-aztech",
};
static_assert(sizeof kStopServicesCommands / sizeof kStopServicesCommands[0] == 28,
              "one kill command per daemon");

// The statuses of this file's commands are deliberately not examined (see
// the header).
using qv::upgrader::utils::RunShellCommandIgnoringStatus;

// touch follows a link and creates its target: each marker is made as the
// driver's own empty file first (mode 0666 under the umask, as touch would),
// and touched only when nothing else is at its name.
void TouchMarker(const char* path, const std::string& command) {
  if (qv::upgrader::utils::ClearTmpPath(path, 0666)) RunShellCommandIgnoringStatus(command);
}

}  // namespace

bool DisableAutoStartBinaries() {
  for (const AutoStartBinary& binary : kAutoStartBinaries) {
    if (::rename(binary.path, binary.parked) != 0) return false;
  }
  return true;
}

bool EnableAutoStartBinaries() {
  bool ok = true;
  for (const AutoStartBinary& binary : kAutoStartBinaries) {
    if (qv::upgrader::utils::FileExists(binary.path)) {
      // A binary in place wins (an earlier run restored it, or the new
      // firmware installed a fresh one); the parked copy is stale.
      static_cast<void>(::unlink(binary.parked));
    } else if (ok) {
      ok = ::rename(binary.parked, binary.path) == 0;
    }
  }
  return ok;
}

namespace qv::upgrader::utils {

void HoldServiceManager() {
  // The pause and flush give the start-up scripts, which poll for the
  // markers, time to see each one before the service manager is interrupted.
  TouchMarker(kRamdiskWaitMarkerPath, "touch /tmp/ramdisk/vek-wait-during-startup");
  ::sleep(1);
  ::sync();
  TouchMarker(kTmpWaitMarkerPath, "touch /tmp/vek-wait-during-startup");
  ::sleep(1);
  ::sync();
  RunShellCommandIgnoringStatus("pkill -SIGINT service-manager");
}

void StopServices() {
  for (const char* command : kStopServicesCommands) RunShellCommandIgnoringStatus(command);
}

std::string PurgeStaleUpgradeFilesCommand(std::time_t now) {
  // Packages are named "ud" and the seconds at which they were stored; the
  // thousands of those seconds (about 17 minutes per block) in the present
  // block or next to it mark a package that is still being delivered.
  const uint64_t block = static_cast<uint64_t>(now) / 1000;
  const std::string keep = "*\" ! -name \"ud";
  // /tmp is world-writable, so a name there is hostile input: find hands
  // each name to rm as one argument, never through a pipe and word
  // splitting, and "--" ends rm's options. One rm per entry ("{} \;"):
  // older BusyBox builds of find know no "{} +" and would remove nothing.
  return "find /tmp/ -maxdepth 1 -name \"ud*\" ! -name \"ud" + std::to_string(block) + keep +
         std::to_string(block - 1) + keep + std::to_string(block + 1) +
         "*\" -exec rm -rf -- {} \\;";
}

void PurgeStaleUpgradeFiles(std::time_t now) {
  RunShellCommandIgnoringStatus(PurgeStaleUpgradeFilesCommand(now));
}

void PurgeStaleUpgradeFiles() { PurgeStaleUpgradeFiles(std::time(nullptr)); }

void StartCompanionPrograms(const std::string& watchdog, const std::string& ledFlasher) {
  RunShellCommandIgnoringStatus(watchdog + " &");
  RunShellCommandIgnoringStatus(ledFlasher + " &");
}

}  // namespace qv::upgrader::utils
