#include "utils/upgrade_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

namespace {
UpgradeLogSink& Sink() {
  static UpgradeLogSink sink;
  return sink;
}
}  // namespace

void SetUpgradeLogSink(UpgradeLogSink sink) { Sink() = std::move(sink); }

std::string FormatUpgradeLogStamp(const std::tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%d %02d:%02d:%02d - ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

bool LogToUpgradeLog(const std::string& text) {
  if (Sink()) {
    Sink()(text);
    return true;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string stamp = FormatUpgradeLogStamp(local);

  // /tmp is world-writable: whatever another user put at the working path
  // goes first, and the open never follows a link.
  if (!ClearTmpPath(kUpgradeLogPath, 0666)) return false;
  UniqueFd fd(::open(kUpgradeLogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;

  std::string record;
  record.reserve(stamp.size() + text.size() + 1);
  record += stamp;
  record += text;
  record += '\n';
  ssize_t written = ::write(fd.Get(), record.data(), record.size());
  fd.Close();
  return written >= 0 && static_cast<size_t>(written) == record.size();
}

}  // namespace qv::upgrader::utils
