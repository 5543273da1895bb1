#include "utils/upgrade_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "utils/log_text.h"

namespace qv::upgrader::utils {

namespace {

constexpr const char* kUnableToPutBack = "Unable to move upgrade_log back to /var/log/";
constexpr const char* kWorkingCopyLost =
    "Working copy /tmp/upgrade_log lost, kept log left as it was";
// Room the run's own records need in /tmp beside the copied kept log; a kept
// log that would leave less is not copied.
constexpr uint64_t kRoomForTheRun = 64 * 1024;
// Records kept in memory when the working copy cannot take them: far more
// than a run writes.
constexpr size_t kMaxPendingBytes = 1024 * 1024;
constexpr size_t kCompareChunk = 32768;

UpgradeLogSink& Sink() {
  static UpgradeLogSink sink;
  return sink;
}

// The log of the run under way, from BeginUpgradeLog on.
struct RunLog {
  bool begun = false;
  // The working copy, or none (then every record waits in `pending`).
  UniqueFd working;
  // The name it bears: the working path, or the name it was made under when
  // it could not be renamed there.
  const char* name = nullptr;
  // Bytes of the kept log copied at its start.
  uint64_t copied = 0;
  // The clean-up replaced it with its cut.
  bool cut = false;
  // Records the working copy had no room for, in order; once one waits here
  // every later one does too, so the order stays.
  std::string pending;
};

RunLog& Run() {
  static RunLog run;
  return run;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string Record(const std::string& escapedText) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string record = FormatUpgradeLogStamp(local);
  record += escapedText;
  record += '\n';
  return record;
}

bool AppendByName(const std::string& record) {
  // /tmp is world-writable: whatever another user put at the working path
  // goes first, and the open never follows a link.
  if (!ClearTmpPath(kUpgradeLogPath, 0666)) return false;
  UniqueFd fd(::open(kUpgradeLogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  const ssize_t written = ::write(fd.Get(), record.data(), record.size());
  fd.Close();
  return written >= 0 && static_cast<size_t>(written) == record.size();
}

bool AppendToRun(RunLog& run, const std::string& record) {
  if (run.working && run.pending.empty()) {
    struct stat before {};
    if (::fstat(run.working.Get(), &before) == 0) {
      const ssize_t written = ::write(run.working.Get(), record.data(), record.size());
      if (written >= 0 && static_cast<size_t>(written) == record.size()) return true;
      // A torn record would run into the next one: what the full /tmp took
      // of it goes again, and the record waits for the put-back.
      if (written > 0) static_cast<void>(::ftruncate(run.working.Get(), before.st_size));
    }
  }
  if (run.pending.size() + record.size() > kMaxPendingBytes) return false;
  run.pending += record;
  return true;
}

// Copies the `size` bytes of `in` into `out`. False on any short read or
// write.
bool CopyAll(int in, int out, uint64_t size) {
  char buffer[kCompareChunk];
  for (uint64_t at = 0; at < size;) {
    const size_t piece = static_cast<size_t>(size - at < sizeof buffer ? size - at : sizeof buffer);
    if (!ReadExactlyAt(in, buffer, piece, at) || !WriteAll(out, buffer, piece)) return false;
    at += piece;
  }
  return true;
}

// True when the first `length` bytes of both files are the same.
bool SamePrefix(int a, int b, uint64_t length) {
  char left[kCompareChunk];
  char right[kCompareChunk];
  for (uint64_t at = 0; at < length;) {
    const size_t piece = static_cast<size_t>(length - at < sizeof left ? length - at : sizeof left);
    if (!ReadExactlyAt(a, left, piece, at) || !ReadExactlyAt(b, right, piece, at) ||
        std::memcmp(left, right, piece) != 0) {
      return false;
    }
    at += piece;
  }
  return true;
}

// Appends `records` to the kept log open as `kept`. What a full flash takes
// only in part is cut back to the end of the last whole record in it, so the
// log ends in a whole record and never loses an earlier byte.
bool AppendRecords(int kept, const std::string& records) {
  if (records.empty()) return true;
  struct stat st {};
  if (::fstat(kept, &st) != 0) return false;
  size_t done = 0;
  if (WriteFull(kept, records.data(), records.size(), done) && ::fsync(kept) == 0) return true;
  const size_t whole = done == 0 ? 0 : records.rfind('\n', done - 1);
  const off_t end = st.st_size + static_cast<off_t>(whole == std::string::npos ? 0 : whole + 1);
  static_cast<void>(::ftruncate(kept, end));
  static_cast<void>(::fsync(kept));
  return false;
}

// The bytes of `fd` from `offset` to its end.
bool ReadFrom(int fd, uint64_t offset, std::string& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < offset) return false;
  bytes.resize(static_cast<size_t>(size - offset));
  return bytes.empty() || ReadExactlyAt(fd, &bytes[0], bytes.size(), offset);
}

// The kept log for appending, without blocking and only as a regular file
// (created when missing); none otherwise.
UniqueFd OpenKeptLog(struct stat& status) {
  UniqueFd kept(::open(kKeptUpgradeLogPath,
                       O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (kept && (::fstat(kept.Get(), &status) != 0 || !S_ISREG(status.st_mode))) kept.Reset();
  return kept;
}

}  // namespace

void SetUpgradeLogSink(UpgradeLogSink sink) { Sink() = std::move(sink); }

std::string FormatUpgradeLogStamp(const std::tm& local) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%d %02d:%02d:%02d - ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

namespace {

bool LogEscaped(const std::string& escaped) {
  if (Sink()) {
    Sink()(escaped);
    return true;
  }
  const std::string record = Record(escaped);
  RunLog& run = Run();
  return run.begun ? AppendToRun(run, record) : AppendByName(record);
}

}  // namespace

bool LogToUpgradeLog(const std::string& text) { return LogEscaped(EscapeControlCharacters(text)); }

bool LogLinesToUpgradeLog(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    // A line feed that ends a line before the last would end it twice.
    std::string line = EscapeControlCharacters(lines[i]);
    if (i + 1 < lines.size() && !line.empty() && line.back() == '\n')
      line.replace(line.size() - 1, 1, "\\x0a");
    joined += line;
  }
  return LogEscaped(joined);
}

void BeginUpgradeLog() {
  RunLog& run = Run();
  run = RunLog{};
  run.begun = true;

  // Never blocks (a FIFO), and only a regular file is read.
  UniqueFd kept(::open(kKeptUpgradeLogPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat keptStatus {};
  const bool haveKept =
      kept && ::fstat(kept.Get(), &keptStatus) == 0 && S_ISREG(keptStatus.st_mode);

  // Made under the copy's name and renamed over the working path once whole,
  // so the working path never holds half a kept log.
  if (!ClearTmpPath(kUpgradeLogCopyPath)) return;
  UniqueFd copy(::open(kUpgradeLogCopyPath,
                       O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!copy) return;
  if (haveKept && keptStatus.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(keptStatus.st_size);
    struct statvfs room {};
    const bool fits = ::fstatvfs(copy.Get(), &room) == 0 &&
                      static_cast<uint64_t>(room.f_bavail) * room.f_frsize >= size + kRoomForTheRun;
    if (fits && CopyAll(kept.Get(), copy.Get(), size)) {
      run.copied = size;
    } else if (::ftruncate(copy.Get(), 0) != 0) {
      static_cast<void>(::unlink(kUpgradeLogCopyPath));
      return;
    }
  }
  run.working = std::move(copy);
  run.name = kUpgradeLogCopyPath;
  if (ClearTmpPath(kUpgradeLogPath) && ::rename(kUpgradeLogCopyPath, kUpgradeLogPath) == 0) {
    run.name = kUpgradeLogPath;
  }
}

bool WorkingUpgradeLogAtItsPath() {
  const RunLog& run = Run();
  if (!run.begun) return true;
  struct stat held {};
  struct stat named {};
  return run.working && run.name == kUpgradeLogPath && ::fstat(run.working.Get(), &held) == 0 &&
         ::lstat(kUpgradeLogPath, &named) == 0 && SameFile(held, named);
}

void TakeCutUpgradeLog(UniqueFd cut) {
  RunLog& run = Run();
  if (!run.begun || !cut) return;
  struct stat taken {};
  struct stat named {};
  if (::fstat(cut.Get(), &taken) != 0 || ::lstat(kUpgradeLogPath, &named) != 0 ||
      !SameFile(taken, named) || !S_ISREG(taken.st_mode) || taken.st_uid != ::geteuid()) {
    return;
  }
  run.working = std::move(cut);
  run.name = kUpgradeLogPath;
  run.cut = true;
}

bool PutUpgradeLogBack(KeptLogReplacer replace) {
  RunLog& run = Run();
  if (!run.begun) return false;
  // Before anything is added: the room it took is the flash's again.
  static_cast<void>(::unlink(kKeptUpgradeLogCopyPath));
  struct stat keptStatus {};
  UniqueFd kept = OpenKeptLog(keptStatus);
  const bool usable = kept.Valid();

  bool added = false;
  if (usable) {
    std::string records;
    if (!run.working) {
      added = AppendRecords(kept.Get(), run.pending);
    } else if (static_cast<uint64_t>(keptStatus.st_size) >= run.copied &&
               SamePrefix(run.working.Get(), kept.Get(), run.copied)) {
      added = ReadFrom(run.working.Get(), run.copied, records) &&
              AppendRecords(kept.Get(), records + run.pending);
    } else if (run.cut) {
      // The replacement may be a new file under the name.
      added = replace != nullptr && replace(run.working.Get(), kKeptUpgradeLogPath);
      kept = OpenKeptLog(keptStatus);
      added = added && kept && AppendRecords(kept.Get(), run.pending);
    } else {
      added = AppendRecords(kept.Get(), Record(kWorkingCopyLost) + run.pending);
    }
    if (!added && kept) static_cast<void>(AppendRecords(kept.Get(), Record(kUnableToPutBack)));
  }

  if (run.working) {
    struct stat held {};
    struct stat named {};
    if (::fstat(run.working.Get(), &held) == 0 && ::lstat(run.name, &named) == 0 &&
        SameFile(held, named)) {
      static_cast<void>(::unlink(run.name));
    }
    run.working.Reset();
  }
  run.pending.clear();
  ::sync();
  return added;
}

}  // namespace qv::upgrader::utils
