#pragma once
// Helpers of the staged clean-up: the oldest archive of each of the three log
// families, and whether the running kernel is a given build. Nothing is kept
// between calls; every call probes the file system afresh.
//
// Families and the archive each one gives up first:
//   system log  "/var/log/sys.log.%d.gz"      indices 50 down to 1 (highest first)
//   message log "/var/log/messages.%d.gz"     indices 50 down to 1 (highest first)
//   home log    "/home/logs/log-%05d.txt.gz"  indices 00000 up to 09999 (lowest first)
// An archive exists when its name resolves to a regular file (links followed).
#include <cstdint>
#include <string>

namespace qv::upgrader::cleanup::utils {

enum class LogArchiveFamily { kSystemLog, kMessageLog, kHomeLog };

// Finds the earliest archive of `family`. Returns true when one exists; `path`
// then holds its name and `time` its modification time in signed 32-bit
// seconds (0 when it cannot be read). On false both are untouched.
[[nodiscard]] bool FindEarliestLogArchive(LogArchiveFamily family, std::string& path,
                                          int32_t& time);

// The staged clean-up's search for the next archive to give up. Each family's
// probe resumes where this search last found an archive of it (or, once none
// was left, finds none at once), so giving up N archives one at a time costs
// about N probes instead of N squared. The same archive is found again while
// it exists, so one that could not be removed is seen again. Valid only while
// nothing else creates archives: the clean-up runs with the services stopped.
class LogArchiveSearch {
 public:
  // As FindEarliestLogArchive, for the part of the family's probe order from
  // the archive this search found last. On false `path` and `time` are
  // untouched.
  [[nodiscard]] bool FindEarliest(LogArchiveFamily family, std::string& path, int32_t& time);

 private:
  int resume_[3] = {0, 0, 0};  // probe positions, indexed by family
};

// True when a system log archive exists; `time` then holds the earliest one's
// modification time. On false `time` is untouched.
[[nodiscard]] bool FindEarliestVarLogSyslogTime(int32_t& time);
// The same for the message log archives.
[[nodiscard]] bool FindEarliestVarLogMessageTime(int32_t& time);
// The same for the home log archives.
[[nodiscard]] bool FindEarliestHomeLogTime(int32_t& time);

// Unlinks the earliest system log archive (a link, not its target). Returns
// true when one existed, whether or not the unlink succeeded.
bool UnlinkEarliestVarLogSyslogTime();
// The same for the message log archives.
bool UnlinkEarliestVarLogMessage();
// The same for the home log archives.
bool UnlinkEarliestHomeLogFile();

// Reads the first 128 bytes of "/proc/version". Returns false when it cannot
// be opened or read (logged to the upgrade log; `matches` untouched).
// Otherwise returns true with `matches` telling whether `version` occurs in
// that text (case-sensitive substring; an empty `version` always matches).
[[nodiscard]] bool MatchesKernelVersion(const std::string& version, bool& matches);

// Matching on a given kernel text, as MatchesKernelVersion applies it: only
// the first 128 bytes, up to the first NUL, are searched.
[[nodiscard]] bool KernelTextContains(const std::string& kernelText, const std::string& version);

}  // namespace qv::upgrader::cleanup::utils
