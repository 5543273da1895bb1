#include "upgrader/reboot.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/log_text.h"
#include "utils/owner.h"
#include "utils/unique_fd.h"

namespace {

// The watchdog's register block in the system-on-chip and its count word,
// which holds the milliseconds left before the reset and restarts the
// countdown from whatever is written into it.
constexpr off_t kWatchdogWindowAddress = 0x80056000;
constexpr size_t kWatchdogWindowSize = 256;
constexpr size_t kWatchdogCountOffset = 0x50;
constexpr uint32_t kHandOverCountdownMs = 5000;
// Three times the countdown: the reset must come while we sleep.
constexpr unsigned kHandOverWaitSeconds = 15;

// The window lies above 2 GiB; a 32-bit off_t would turn its address negative
// and the mapping would fail (or hit the wrong place) on the device.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64: /dev/mem offsets exceed 2 GiB");

void SleepFully(unsigned seconds) {
  while (seconds > 0) seconds = ::sleep(seconds);
}

}  // namespace

int SyncAndReboot(const std::string& watchdog, const std::string& ledFlasher, int success) {
  ::sync();
  qv::upgrader::utils::kill_process(watchdog.c_str(), true, nullptr, false);
  qv::upgrader::utils::kill_process(ledFlasher.c_str(), true, nullptr, false);

  // Close-on-exec although nothing is started after this point: the
  // descriptor must never reach another program.
  qv::upgrader::utils::UniqueFd mem(::open("/dev/mem", O_RDWR | O_CLOEXEC));
  if (!mem) {
    const int err = errno;
    std::printf("Unable to open mem: %s\n", std::strerror(err));
    std::fflush(stdout);
    return success;
  }
  // Mapped anew on every call and never unmapped: the process ends with the
  // reset. The mapping outlives the descriptor.
  void* window = ::mmap(nullptr, kWatchdogWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mem.Get(),
                        kWatchdogWindowAddress);
  if (window == MAP_FAILED) {
    std::printf("mmap failed.\n");
    std::fflush(stdout);
    return success;
  }
  volatile uint32_t* count =
      reinterpret_cast<volatile uint32_t*>(static_cast<char*>(window) + kWatchdogCountOffset);
  qv::upgrader::utils::SystemLog(LOG_INFO, "Tickling watchdog. Time remaining was %lu\n",
                                 static_cast<unsigned long>(*count));
  *count = kHandOverCountdownMs;
  SleepFully(kHandOverWaitSeconds);
  return success;
}

namespace qv::upgrader::utils {

namespace {

// Every command line read is at least this long, so that a short name is
// still compared against a whole typical command line.
constexpr size_t kMinimumCommandLineRead = 64;
constexpr int kTerminationProbes = 11;
// A program that ends on SIGTERM usually takes a few milliseconds, and a
// probe made right after the signal still finds it; a short poll before the
// first one-second sleep spares that second.
constexpr int kQuickProbes = 20;
constexpr long kQuickProbeIntervalNs = 5 * 1000 * 1000;  // 20 x 5 ms: about 100 ms

bool Ended(pid_t pid) { return ::kill(pid, 0) != 0; }

// Polls for the end of `pid` for about 100 ms. True once it has ended; false
// right after the last short wait, when the one-second probes take over.
bool EndsSoon(pid_t pid) {
  for (int probe = 0; probe < kQuickProbes; ++probe) {
    if (Ended(pid)) return true;
    struct timespec interval = {0, kQuickProbeIntervalNs};
    while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
  }
  return false;
}

// True when every user id of the process (real, effective, saved, file
// system) is the caller's effective one. Another user can start a program
// with the same command line as one the run started, but never one with
// the run's user: such a look-alike must not be signalled or waited for.
// The owner of the /proc entry would not do: a process that makes itself
// undumpable shows root as its owner there.
bool RunsAsUs(int processDir) {
  UniqueFd fd(::openat(processDir, "status", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string status;
  if (!ReadAll(fd.Get(), status)) return false;
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const char* cursor = status.c_str() + at + 5;
  const uid_t us = ::geteuid();
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(cursor, &end, 10);
    if (end == cursor || errno != 0 || static_cast<uid_t>(id) != us) return false;
    cursor = end;
  }
  return true;
}

}  // namespace

int check_process(const char* name) {
  UniqueDir proc(::opendir("/proc"));
  if (!proc) {
    const int err = errno;
    std::printf("Util: unable to open the /proc directory, %s\n", std::strerror(err));
    std::fflush(stdout);
    return 0;
  }
  size_t length = std::strlen(name);
  while (length > 0 && std::isspace(static_cast<unsigned char>(name[length - 1]))) --length;
  if (length == 0) {
    std::printf("Util: no command specified\n");
    std::fflush(stdout);
    return 0;
  }

  const size_t readSize = std::max(length, kMinimumCommandLineRead) + 4;
  std::vector<char> buffer(readSize + 1);
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // Both files through the one directory: should the process end and its
    // id be taken again meanwhile, reads through it fail instead of reading
    // another process.
    UniqueFd process(
        ::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process || !RunsAsUs(process.Get())) continue;
    UniqueFd fd(::openat(process.Get(), "cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    const ssize_t got = ::read(fd.Get(), buffer.data(), readSize);
    if (got <= 0) continue;
    const size_t n = static_cast<size_t>(got);
    // Arguments are NUL-separated; join them with blanks. The final byte (the
    // command line's own NUL) stays, so a command line shorter than `name`
    // cannot match it.
    for (size_t i = 0; i + 1 < n; ++i) {
      if (buffer[i] == '\0') buffer[i] = ' ';
    }
    if (std::memcmp(buffer.data(), name, std::min(n, length)) == 0) {
      return static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  return 0;
}

bool kill_process(const char* name, bool wait, const char* prefix, bool verbose,
                  const std::function<void()>& pause) {
  const pid_t pid = check_process(name);
  if (pid == 0) return false;
  const char* label = prefix != nullptr ? prefix : "Util";
  if (verbose) {
    std::printf("%s: sending SIGTERM to %s\n", label, name);
    std::fflush(stdout);
  }
  const bool termDelivered = ::kill(pid, SIGTERM) == 0;
  if (!wait) return termDelivered;
  if (EndsSoon(pid)) return true;
  for (int probe = 0; probe < kTerminationProbes; ++probe) {
    if (Ended(pid)) return true;
    pause();
  }
  if (verbose) {
    std::printf("%s: sending SIGKILL to %s\n", label, name);
    std::fflush(stdout);
  }
  return ::kill(pid, SIGKILL) == 0;
}

bool kill_process(const char* name, bool wait, const char* prefix, bool verbose) {
  return kill_process(name, wait, prefix, verbose, [] { SleepFully(1); });
}

}  // namespace qv::upgrader::utils
