#include "cleanup/cleanup_utils.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "utils/file_helpers.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::cleanup::utils {

namespace {

using qv::upgrader::utils::FileExists;
using qv::upgrader::utils::LogToUpgradeLog;

constexpr size_t kArchiveNameSize = 32;
constexpr size_t kKernelTextSize = 128;

struct FamilyLayout {
  const char* format;
  int first;  // first index probed
  int last;   // last index probed

  int Count() const { return (first <= last ? last - first : first - last) + 1; }
  // The index probed at `position` (0 is the first probe).
  int IndexAt(int position) const { return first <= last ? first + position : first - position; }
};

// The two families under /var/log are rotated archives whose number grows
// with age, so the oldest is the highest index; the home logs carry a
// sequence number that grows with time, so the oldest is the lowest.
FamilyLayout Layout(LogArchiveFamily family) {
  switch (family) {
    case LogArchiveFamily::kSystemLog:
      return {"/var/log/sys.log.%d.gz", 50, 1};
    case LogArchiveFamily::kMessageLog:
      return {"/var/log/messages.%d.gz", 50, 1};
    case LogArchiveFamily::kHomeLog:
      break;
  }
  return {"/home/logs/log-%05d.txt.gz", 0, 9999};
}

// The first existing archive name in the family's probe order, probing from
// `position` on. On true `position` is the probe position of `path`; on false
// it is past the last probe.
bool EarliestArchivePath(LogArchiveFamily family, int& position, std::string& path) {
  const FamilyLayout layout = Layout(family);
  for (; position < layout.Count(); ++position) {
    char name[kArchiveNameSize];
    // The format is one of Layout()'s fixed texts, each taking one int.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(name, sizeof name, layout.format, layout.IndexAt(position));
#pragma GCC diagnostic pop
    if (FileExists(name)) {
      path = name;
      return true;
    }
  }
  return false;
}

bool EarliestArchivePath(LogArchiveFamily family, std::string& path) {
  int position = 0;
  return EarliestArchivePath(family, position, path);
}

// Archive times are kept as signed 32-bit seconds; 0 stands for "unknown".
int32_t ArchiveTime(const std::string& path) {
  return static_cast<int32_t>(qv::upgrader::utils::FileModificationTime(path));
}

bool UnlinkEarliest(LogArchiveFamily family) {
  std::string path;
  if (!EarliestArchivePath(family, path)) return false;
  // A failed unlink leaves the archive the earliest of its family; the caller
  // sees it again on the next call.
  ::unlink(path.c_str());
  return true;
}

bool FindEarliestTime(LogArchiveFamily family, int32_t& time) {
  std::string path;
  return FindEarliestLogArchive(family, path, time);
}

}  // namespace

bool FindEarliestLogArchive(LogArchiveFamily family, std::string& path, int32_t& time) {
  std::string found;
  if (!EarliestArchivePath(family, found)) return false;
  time = ArchiveTime(found);
  path = found;
  return true;
}

bool LogArchiveSearch::FindEarliest(LogArchiveFamily family, std::string& path, int32_t& time) {
  int& position = resume_[static_cast<int>(family)];
  std::string found;
  if (!EarliestArchivePath(family, position, found)) return false;
  time = ArchiveTime(found);
  path = found;
  return true;
}

bool FindEarliestVarLogSyslogTime(int32_t& time) {
  return FindEarliestTime(LogArchiveFamily::kSystemLog, time);
}

bool FindEarliestVarLogMessageTime(int32_t& time) {
  return FindEarliestTime(LogArchiveFamily::kMessageLog, time);
}

bool FindEarliestHomeLogTime(int32_t& time) {
  return FindEarliestTime(LogArchiveFamily::kHomeLog, time);
}

bool UnlinkEarliestVarLogSyslogTime() { return UnlinkEarliest(LogArchiveFamily::kSystemLog); }

bool UnlinkEarliestVarLogMessage() { return UnlinkEarliest(LogArchiveFamily::kMessageLog); }

bool UnlinkEarliestHomeLogFile() { return UnlinkEarliest(LogArchiveFamily::kHomeLog); }

bool KernelTextContains(const std::string& kernelText, const std::string& version) {
  const size_t limit = std::min(kernelText.size(), kKernelTextSize);
  const size_t length = strnlen(kernelText.data(), limit);
  return std::string_view(kernelText.data(), length).find(version) != std::string_view::npos;
}

bool MatchesKernelVersion(const std::string& version, bool& matches) {
  using qv::upgrader::utils::OneRead;
  std::string text;
  switch (qv::upgrader::utils::ReadOnce("/proc/version", kKernelTextSize, text)) {
    case OneRead::kCannotOpen:
      LogToUpgradeLog("Unable to open /proc/version");
      return false;
    case OneRead::kNothingRead:
      LogToUpgradeLog("Unsuccessful read from /proc/version");
      return false;
    case OneRead::kRead:
      break;
  }
  matches = KernelTextContains(text, version);
  return true;
}

}  // namespace qv::upgrader::cleanup::utils
