#include "cleanup/cleanup_k7xxx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

#include "cleanup/cleanup_utils.h"
#include "utils/file_helpers.h"
#include "utils/shell.h"
#include "utils/tmp_paths.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::cleanup {

namespace {

using qv::upgrader::utils::ClearTmpPath;
using qv::upgrader::utils::FileExists;
using qv::upgrader::utils::FileSize;
using qv::upgrader::utils::kTrimmedUpgradeLogPath;
using qv::upgrader::utils::kUpgradeLogPath;
using qv::upgrader::utils::LogLinesToUpgradeLog;
using qv::upgrader::utils::LogToUpgradeLog;
using qv::upgrader::utils::TakeCutUpgradeLog;
using qv::upgrader::utils::UniqueFd;
using qv::upgrader::utils::WorkingUpgradeLogAtItsPath;

// Ten million, not 10 MiB: the limit the log rotation was sized against.
constexpr uint32_t kCurrentLogLimit = 10000000;
constexpr uint32_t kUpgradeLogLimit = 500000;

// Removals are best effort: a failed command or a missing file must not stop
// the clean-up, so statuses are not examined.
using qv::upgrader::utils::RunShellCommandIgnoringStatus;

void Unlink(const char* path) {
  const int rc = ::unlink(path);
  static_cast<void>(rc);
}

struct OversizedLog {
  const char* path;
  uint32_t limit;
  const char* message;
  const char* commands[2];
  // A fixed name in /tmp that the commands write, or nullptr.
  const char* scratch;
};

constexpr OversizedLog kOversizedLogs[] = {
    {"/var/log/sys.log",
     kCurrentLogLimit,
     "Clearing sys.log because too large. Size: ",
     {"cat /dev/null > /var/log/sys.log", nullptr},
     nullptr},
    {"/var/log/messages",
     kCurrentLogLimit,
     "Clearing messages because too large. Size: ",
     {"cat /dev/null > /var/log/messages", nullptr},
     nullptr},
    {kUpgradeLogPath,
     kUpgradeLogLimit,
     "Clearing upgrade_log because too large. Size: ",
     {"tail -n 2000 /tmp/upgrade_log > /tmp/upgrade_log.tmp",
      "mv /tmp/upgrade_log.tmp /tmp/upgrade_log"},
     kTrimmedUpgradeLogPath},
};

constexpr const char* kStaticDirectories[] = {
    "rm -rf /usr/share/gtk-doc",
    "rm -rf /usr/share/info",
    "rm -rf /usr/local/share/doc/openswan",
    "rm -rf /etc/ipsec.d/examples",
    "rm -rf /share/man",
    "rm -rf /usr/local/man",
    "rm -rf /share/doc/",
};

constexpr const char* kStaticFiles[] = {
    // Names the run sequence may use for the validator's database and the
    // validator; a previous run may have left them behind.
    "/tmp/filesystem.db",
    "/tmp/fs-validator",
    // Web pages of interfaces this family does not have.
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    // Routing daemons' sample configurations.
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    // IPv6 packet-filter programs.
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

struct KernelModules {
  const char* version;
  const char* command;
};

// The plain 2.6.35.3 entry ends in " (" so that it matches only that exact
// release in /proc/version, not one of the suffixed builds.
constexpr KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "rm -rf /lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "rm -rf /lib/modules/2.6.35.3-00227-geccd148/"},
};

constexpr const char* kExtraPrograms[] = {
    "/usr/sbin/bgpd",
    "/usr/sbin/tcpdump.4.7.4",
    "/usr/bin/minicom",
    "/usr/bin/rsync",
};

// An older library goes only when its successor is present as a regular
// file, so nothing that still links against it loses it.
struct SupersededLibrary {
  const char* successor;
  const char* removals[2];
};

constexpr SupersededLibrary kSupersededLibraries[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4", {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4", {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

// Stage 0: current logs over their limits.
void ClearOversizedLogs() {
  for (const OversizedLog& log : kOversizedLogs) {
    // The run's working log is cut by its name only while the name is the
    // run's: a file someone else put there must not become the kept log.
    if (log.scratch != nullptr && !WorkingUpgradeLogAtItsPath()) continue;
    uint32_t size = 0;
    if (!FileSize(log.path, size) || size <= log.limit) continue;
    // Logged before the upgrade log itself is cut down, so the line survives.
    LogToUpgradeLog(log.message + std::to_string(size));
    // The shell's ">" would follow a link or block on a FIFO at the scratch
    // name: it is made the driver's own file first, or the log stays uncut.
    // It is held open, so that once renamed over the working log it is the
    // run's working log from then on.
    UniqueFd cut;
    if (log.scratch != nullptr) {
      if (!ClearTmpPath(log.scratch, 0666)) continue;
      cut.Reset(::open(log.scratch, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    for (const char* command : log.commands) {
      if (command != nullptr) RunShellCommandIgnoringStatus(command);
    }
    if (cut) TakeCutUpgradeLog(std::move(cut));
  }
}

// Stage 1: static files the device does not need.
void ClearStaticFiles() {
  for (const char* command : kStaticDirectories) RunShellCommandIgnoringStatus(command);
  for (const char* path : kStaticFiles) Unlink(path);
}

// Stage 2: module directories of kernels that are not running.
void ClearKernelModules() {
  for (const KernelModules& row : kKernelModules) {
    bool matches = false;
    // Nothing is removed when /proc/version cannot be read: the running
    // kernel's own modules must never go.
    if (utils::MatchesKernelVersion(row.version, matches) && !matches) {
      RunShellCommandIgnoringStatus(row.command);
    }
  }
}

// Stage 4: extra programs and superseded libraries.
void ClearExtraFiles() {
  RunShellCommandIgnoringStatus("rm -rf /usr/share/glib-2.0");
  for (const char* path : kExtraPrograms) Unlink(path);
  for (const SupersededLibrary& library : kSupersededLibraries) {
    if (!FileExists(library.successor)) continue;
    for (const char* path : library.removals) {
      if (path != nullptr) Unlink(path);
    }
  }
}

// Stage 5: the current system logs, emptied in place.
void ClearCurrentLogs() {
  RunShellCommandIgnoringStatus("cat /dev/null > /var/log/sys.log");
  RunShellCommandIgnoringStatus("cat /dev/null > /var/log/messages");
}

// One stage of the clean-up, in the order the stages run: the record that
// announces it (none for nullptr), what it removes, and the record once it
// left enough space.
struct CleanupStage {
  int number;
  const char* announcement;
  void (*action)(CleanupK7XXX& self);
  const char* success;
};

template <size_t N>
constexpr bool NumberedInOrder(const CleanupStage (&stages)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (stages[i].number != static_cast<int>(i)) return false;
  }
  return true;
}

}  // namespace

// Stage 3: old log archives, one at a time.
void CleanupK7XXX::ClearLogArchives() {
  using utils::LogArchiveFamily;
  // Resumes each family where the last pass found its archive: the archives
  // before it are gone, and nothing creates new ones while the services are
  // stopped. Probing every family from its start after each removal made
  // this stage quadratic in the number of archives.
  utils::LogArchiveSearch search;
  // The archive the previous pass dealt with. Finding it again means that
  // pass removed nothing (its time was 0 or its unlink failed); every later
  // pass would do the same, so the stage ends there.
  std::string previous;
  for (;;) {
    // Families are asked in order of sacrifice and only until one has an
    // archive, so one time at most is set in a pass and the earliest archive
    // of the first family that has one is the candidate.
    int32_t time = 0;
    std::string path;
    if (!search.FindEarliest(LogArchiveFamily::kHomeLog, path, time) &&
        !search.FindEarliest(LogArchiveFamily::kMessageLog, path, time) &&
        !search.FindEarliest(LogArchiveFamily::kSystemLog, path, time)) {
      return;
    }
    if (path == previous) {
      LogToUpgradeLog("Unable to remove log archive, ending log cleanup: " + path);
      return;
    }
    previous = path;

    // A time of 0 stands for no candidate. The file found is the one the
    // family's unlink function would remove; removing it by name spares a
    // second probe.
    if (time != 0) Unlink(path.c_str());

    CalculateFreespace();
    if (EnoughFreeSpace()) return;
  }
}

bool CleanupK7XXX::PerformCleanup(bool& enough) {
  // In order of increasing cost; the stage functions above carry the same
  // numbers. Stage 3 is a member because it measures after every removal.
  static constexpr CleanupStage kStages[] = {
      {0, nullptr, [](CleanupK7XXX&) { ClearOversizedLogs(); },
       "Enough space existed without needing to clear anymore files besides logs"},
      {1, "Clearing unused static files", [](CleanupK7XXX&) { ClearStaticFiles(); },
       "Enough space created after clearing static files"},
      {2, "Clearing unused kernel modules", [](CleanupK7XXX&) { ClearKernelModules(); },
       "Enough space created after clearing kernel modules"},
      {3, "Clearing logs files", [](CleanupK7XXX& self) { self.ClearLogArchives(); },
       "Enough space created after clearing old log"},
      {4, "Clearing extra files", [](CleanupK7XXX&) { ClearExtraFiles(); },
       "Enough space created after clearing extra files"},
      {5, nullptr, [](CleanupK7XXX&) { ClearCurrentLogs(); },
       "Enough space created after clearing current logs"},
  };
  static_assert(NumberedInOrder(kStages), "the stages run in the order of their numbers");

  const auto freeSpaceLine = [this] {
    LogToUpgradeLog("FreeSpace: " + std::to_string(FreeSpace()));
  };

  LogToUpgradeLog("Beginning file system cleanup");
  CalculateFreespace();
  freeSpaceLine();
  LogToUpgradeLog("Required free space: " + std::to_string(FreeSpaceRequired()));

  for (const CleanupStage& stage : kStages) {
    if (stage.announcement != nullptr) LogToUpgradeLog(stage.announcement);
    stage.action(*this);
    // The check after every stage.
    CalculateFreespace();
    if (!EnoughFreeSpace()) {
      freeSpaceLine();
      continue;
    }
    LogToUpgradeLog(stage.success);
    LogLinesToUpgradeLog({"FreeSpace: " + std::to_string(FreeSpace()),
                          "Required: " + std::to_string(FreeSpaceRequired())});
    enough = true;
    ::sync();
    return true;
  }
  // Every stage ran without reaching the requirement: `enough` stays as the
  // caller set it, and the last record is the free-space line.
  return true;
}

}  // namespace qv::upgrader::cleanup
