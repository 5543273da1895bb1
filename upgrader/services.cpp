#include "upgrader/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "utils/file_helpers.h"
#include "utils/owner.h"
#include "utils/shell.h"
#include "utils/tmp_paths.h"
#include "utils/tree_removal.h"
#include "utils/trusted_dirs.h"
#include "utils/unique_fd.h"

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
    "pkill -9 qv_monitor",    "pkill -9 rsyslogd",     "pkill -9 logrotate", "pkill -9 lldpd",
    "pkill -9 snmpd",         "pkill -9 nvlogger",     "pkill -9 qvsshd",    "pkill -9 sshd",
    "pkill -9 dnsmasq",       "pkill -9 pluto",        "pkill -9 openvpn",   "pkill -9 tcpdump",
    "pkill -9 zebra",         "pkill -9 ripd",         "pkill -9 hostapd",   "pkill -9 inadyn",
    "pkill -9 diald",         "pkill -9 pppd",         "pkill -9 vrrpd",     "pkill -9 l2tpd",
    "pkill -9 pptp",          "pkill -9 msmtp",        "pkill -9 msp-telit", "pkill -9 msp-quectel",
    "pkill -9 msp-triductor", "pkill -9 msp-broadcom", "pkill -9 msp-ublox", "pkill -9 msp-aztech",
};
static_assert(sizeof kStopServicesCommands / sizeof kStopServicesCommands[0] == 28,
              "one kill command per daemon");

// The statuses of this file's commands are deliberately not examined (see
// the header).
using qv::upgrader::utils::RunShellCommandIgnoringStatus;

// touch follows a link and creates its target: each marker is made as the
// driver's own empty file first (mode 0666 under the umask, as touch would),
// and touched only when nothing else is at its name.
void TouchMarker(const char* path) {
  if (qv::upgrader::utils::ClearTmpPath(path, 0666)) {
    RunShellCommandIgnoringStatus(std::string("touch ") + path);
  }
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
  // Only on the RAM disk that root mounted: in a /tmp/ramdisk that another
  // user made, that user could put a link at the marker's name between the
  // marker's creation and the touch.
  UniqueFd ramdisk;
  struct stat ramdiskStatus {};
  if (OpenRamdisk(ramdisk, ramdiskStatus)) {
    TouchMarker(kRamdiskWaitMarkerPath);
  }
  ramdisk.Reset();
  ::sleep(1);
  ::sync();
  TouchMarker(kTmpWaitMarkerPath);
  ::sleep(1);
  ::sync();
  RunShellCommandIgnoringStatus("pkill -SIGINT service-manager");
}

void StopServices() {
  for (const char* command : kStopServicesCommands) RunShellCommandIgnoringStatus(command);
}

void PurgeStaleUpgradeFiles(std::time_t now) {
  // Packages are named "ud" and the seconds at which they were stored; the
  // thousands of those seconds (about 17 minutes per block) in the present
  // block or next to it mark a package that is still being delivered.
  const uint64_t block = static_cast<uint64_t>(now) / 1000;
  const std::string fresh[] = {"ud" + std::to_string(block), "ud" + std::to_string(block - 1),
                               "ud" + std::to_string(block + 1)};
  // In-process rather than "rm -rf": /tmp is world-writable, and an rm that
  // walks by path (BusyBox's) follows a directory that its owner swaps for
  // a link halfway, removing files wherever it points. RemoveTreeAt works
  // through descriptors, follows no link and stays on /tmp's file system.
  UniqueFd tmp(::open(kTmpPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmp) return;
  UniqueDir dir = OpenDirectoryStream(tmp.Get());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.compare(0, 2, "ud") != 0) continue;
    bool isFresh = false;
    for (const std::string& prefix : fresh) {
      if (name.compare(0, prefix.size(), prefix) == 0) isFresh = true;
    }
    if (!isFresh) static_cast<void>(RemoveTreeAt(tmp.Get(), name.c_str()));
  }
}

void PurgeStaleUpgradeFiles() { PurgeStaleUpgradeFiles(std::time(nullptr)); }

void StartCompanionPrograms(const std::string& watchdog, const std::string& ledFlasher) {
  RunShellCommandIgnoringStatus(watchdog + " &");
  RunShellCommandIgnoringStatus(ledFlasher + " &");
}

}  // namespace qv::upgrader::utils
