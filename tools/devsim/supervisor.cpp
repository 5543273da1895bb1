#include "tools/devsim/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/devsim/clock.h"
#include "tools/devsim/device_proc.h"
#include "tools/devsim/log_records.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/write_watch.h"

namespace qv::devsim {

using qv::upgrader::utils::UniqueFd;

namespace {

// How often the supervisor looks at the watchdog word.
constexpr int kTickMs = 2;
// How long the end of a run waits for the device's processes to finish with
// the signals sent to them.
constexpr uint64_t kSettleLimitMicros = 3000000;

}  // namespace

bool Supervisor::MapWatchdogWord() {
  UniqueFd mem(::open(setup_.memFile.c_str(), O_RDWR | O_CLOEXEC));
  if (!mem) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t base = kWatchdogWindow / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
  map_ = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, mem.Get(),
                static_cast<off_t>(base));
  if (map_ == MAP_FAILED) return false;
  word_ = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(map_) +
                                               (kWatchdogWindow - base + kWatchdogWordOffset));
  return true;
}

void Supervisor::Finish(RunOutcome::Kind kind, int status) {
  outcome_.kind = kind;
  outcome_.status = status;
  done_ = true;
}

void Supervisor::Reset(const std::string& cause, uint64_t now) {
  // A watchdog reset comes while the device waits for it: a signal it sent
  // before arming the watchdog (the companion it killed last) lands in the
  // report first, as at the command's end. A power cut takes the device as
  // it is.
  if (cause == "watchdog") WaitForSignalsToSettle(setup_.root + "/proc", kSettleLimitMicros);
  // What was running when the power went: taken before anything dies.
  outcome_.processes = ListProcesses(setup_.root + "/proc");
  ::kill(init_, SIGKILL);
  outcome_.resetCause = cause;
  outcome_.resetAtMicros = now;
  Finish(RunOutcome::Kind::kReset, 0);
}

void Supervisor::ReadStatus(int fd) {
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return;
  statusBuffer_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while (!done_ && (nl = statusBuffer_.find('\n')) != std::string::npos) {
    const std::string line = statusBuffer_.substr(0, nl);
    statusBuffer_.erase(0, nl + 1);
    if (line.rfind("exit ", 0) == 0) {
      const int status = std::atoi(line.c_str() + 5);
      WaitForSignalsToSettle(setup_.root + "/proc", kSettleLimitMicros);
      outcome_.processes = ListProcesses(setup_.root + "/proc");
      if (WIFSIGNALED(status)) {
        Finish(RunOutcome::Kind::kSignal, WTERMSIG(status));
      } else {
        Finish(RunOutcome::Kind::kExit, WEXITSTATUS(status));
      }
    } else if (line.rfind("error ", 0) == 0) {
      outcome_.failure = "device start-up failed: " + line.substr(6);
      Finish(RunOutcome::Kind::kFailure, 0);
    }
  }
}

bool Supervisor::CutDue(std::string& log, uint64_t& records) const {
  if (!ReadFile(setup_.root + "/tmp/upgrade_log", log)) return false;
  records = CountLogRecords(log);
  return records >= options_.powerCutRecords;
}

// Records that reach the log other than by a held write (a whole file
// renamed onto it) are found after the fact, from the watch on /tmp.
void Supervisor::CheckPowerCut() {
  if (!options_.havePowerCut || done_) return;
  std::string log;
  uint64_t records = 0;
  if (CutDue(log, records)) {
    outcome_.powerCutRecords = records;
    outcome_.logAtCut = log;
    Reset("power-cut", MonotonicMicros());
  }
}

// On the watch's thread, right after a write to the log, its writer held.
bool Supervisor::HoldForCut() {
  std::string log;
  uint64_t records = 0;
  if (!CutDue(log, records)) return false;
  {
    std::lock_guard<std::mutex> lock(cutMutex_);
    cutHeld_ = true;
    heldRecords_ = records;
    heldLog_ = log;
  }
  const uint64_t one = 1;
  ssize_t n = ::write(cutEvent_.Get(), &one, sizeof one);
  (void)n;
  return true;
}

// The reset for a cut the watch holds: the writer and every other watched
// call wait until the device is gone.
void Supervisor::TakeHeldCut() {
  std::lock_guard<std::mutex> lock(cutMutex_);
  if (!cutHeld_ || done_) return;
  outcome_.powerCutRecords = heldRecords_;
  outcome_.logAtCut = heldLog_;
  Reset("power-cut", MonotonicMicros());
}

void Supervisor::WatchdogTick(uint64_t now) {
  if (word_ == nullptr || done_) return;
  const uint32_t value = __atomic_load_n(word_, __ATOMIC_SEQ_CST);
  if (value != lastSeen_ || (!armed_ && value != 0)) {
    // The device wrote the word: the countdown restarts from that value.
    lastSeen_ = value;
    if (value == 0 && !armed_) return;
    armed_ = true;
    outcome_.watchdogArmed = true;
    outcome_.watchdogLastValue = value;
    outcome_.watchdogWrittenAtMicros = now;
    ++outcome_.watchdogWrites;
    deadline_ = now + static_cast<uint64_t>(value) * 1000;
    if (options_.fastReset) {
      outcome_.watchdogRemainingMs = value;
      Reset("watchdog", now);
      return;
    }
  }
  if (!armed_) return;
  if (now >= deadline_) {
    outcome_.watchdogRemainingMs = 0;
    Reset("watchdog", now);
    return;
  }
  // Count down in the word as the hardware does, so a reader sees the time
  // left. A write by the device between our load and this exchange wins.
  const uint32_t remaining = static_cast<uint32_t>((deadline_ - now + 999) / 1000);
  outcome_.watchdogRemainingMs = remaining;
  if (remaining != lastSeen_) {
    uint32_t expected = lastSeen_;
    if (__atomic_compare_exchange_n(word_, &expected, remaining, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      lastSeen_ = remaining;
    }
  }
}

void Supervisor::ReadSyslog() {
  char buf[8192];
  while (true) {
    const ssize_t n = ::recv(setup_.syslog.Get(), buf, sizeof buf, 0);
    if (n < 0) return;
    outcome_.syslog.push_back(
        ParseSyslogDatagram(std::string(buf, static_cast<size_t>(n)), MonotonicMicros()));
  }
}

int Supervisor::Run(pid_t init, int statusFd, int signalFd) {
  init_ = init;
  if (!MapWatchdogWord()) {
    outcome_.failure = ErrnoText("cannot map the watchdog word of " + setup_.memFile, errno);
    ::kill(init_, SIGKILL);
    Finish(RunOutcome::Kind::kFailure, 0);
  }
  if (options_.havePowerCut) {
    inotify_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_ ||
        ::inotify_add_watch(inotify_.Get(), (setup_.root + "/tmp").c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      outcome_.failure = ErrnoText("cannot watch the device's /tmp for the power cut", errno);
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kFailure, 0);
    }
    CheckPowerCut();
  }
  if (watch_ != nullptr && !done_) {
    cutEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cutEvent_) {
      outcome_.failure = ErrnoText("cannot make the power cut's event", errno);
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kFailure, 0);
    } else {
      watch_->Start(setup_.root + "/tmp/upgrade_log", [this] { return HoldForCut(); });
    }
  }
  const uint64_t timeoutAt =
      options_.timeoutSeconds == 0
          ? 0
          : outcome_.bootMicros + uint64_t{options_.timeoutSeconds} * 1000000ULL;
  bool initAlive = true;
  while (!done_) {
    struct pollfd fds[5] = {{statusFd, POLLIN, 0},
                            {signalFd, POLLIN, 0},
                            {setup_.syslog.Get(), POLLIN, 0},
                            {cutEvent_.Get(), POLLIN, 0},
                            {inotify_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, inotify_ ? 5 : 4, kTickMs);
    const uint64_t now = MonotonicMicros();
    // A held cut comes first: its writer waits, and nothing the device did
    // after the record may decide the run.
    if (n > 0 && (fds[3].revents & POLLIN) != 0) TakeHeldCut();
    if (n > 0 && (fds[2].revents & POLLIN) != 0) ReadSyslog();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) ReadStatus(statusFd);
    if (n > 0 && inotify_ && (fds[4].revents & POLLIN) != 0) {
      alignas(struct inotify_event) char buf[4096];
      bool relevant = false;
      ssize_t len;
      while ((len = ::read(inotify_.Get(), buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < len;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
          if (ev->len > 0 && std::strcmp(ev->name, "upgrade_log") == 0) relevant = true;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      if (relevant) CheckPowerCut();
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo si {};
      while (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
          int status = 0;
          if (::waitpid(init_, &status, WNOHANG) == init_) initAlive = false;
        } else if (!done_) {
          outcome_.processes = ListProcesses(setup_.root + "/proc");
          ::kill(init_, SIGKILL);
          Finish(RunOutcome::Kind::kInterrupted, static_cast<int>(si.ssi_signo));
        }
      }
    }
    if (!done_) WatchdogTick(now);
    if (!done_ && timeoutAt != 0 && now >= timeoutAt) {
      outcome_.processes = ListProcesses(setup_.root + "/proc");
      ::kill(init_, SIGKILL);
      Finish(RunOutcome::Kind::kTimeout, 0);
    }
    if (!done_ && !initAlive) {
      ReadStatus(statusFd);  // a last line may still be in the pipe
      if (!done_) {
        outcome_.failure = "the device's init ended unexpectedly";
        Finish(RunOutcome::Kind::kFailure, 0);
      }
    }
  }
  outcome_.endMicros = MonotonicMicros();
  ReadSyslog();
  if (initAlive) {
    ::kill(init_, SIGKILL);
    int status = 0;
    while (::waitpid(init_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (watch_ != nullptr) watch_->Stop();
  if (map_ != MAP_FAILED) ::munmap(map_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  switch (outcome_.kind) {
    case RunOutcome::Kind::kExit:
      return outcome_.status;
    case RunOutcome::Kind::kSignal:
      return 128 + outcome_.status;
    case RunOutcome::Kind::kReset:
      return kExitReset;
    case RunOutcome::Kind::kTimeout:
      return kExitTimeout;
    case RunOutcome::Kind::kInterrupted:
      return 128 + outcome_.status;
    case RunOutcome::Kind::kFailure:
      return kExitFailure;
  }
  return kExitFailure;
}

uint64_t CountLogRecords(const std::string& text) {
  uint64_t count = 0;
  for (const std::string& line : SplitAt(text, '\n')) {
    if (UpgradeLogStampLength(line) > 0) ++count;
  }
  return count;
}

Event ParseSyslogDatagram(const std::string& datagram, uint64_t micros) {
  Event e;
  e.kind = "syslog";
  e.micros = micros;
  std::string rest = datagram;
  int priority = 13;  // user.notice: what syslog assumes without a prefix
  if (!rest.empty() && rest[0] == '<') {
    const size_t close = rest.find('>');
    if (close != std::string::npos && close > 1 && close < 5 &&
        rest.find_first_not_of("0123456789", 1) == close) {
      priority = std::atoi(rest.c_str() + 1);
      rest.erase(0, close + 1);
    }
  }
  // "Mmm dd hh:mm:ss " as the C library stamps it.
  if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' && rest[12] == ':' &&
      rest[15] == ' ') {
    rest.erase(0, 16);
  }
  const size_t colon = rest.find(": ");
  if (colon != std::string::npos && rest.find(' ') > colon) {
    e.name = rest.substr(0, colon);
    const size_t bracket = e.name.find('[');
    if (bracket != std::string::npos) e.name.erase(bracket);
    rest.erase(0, colon + 2);
  }
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0')) rest.pop_back();
  e.fields = {std::to_string(priority), rest};
  return e;
}

}  // namespace qv::devsim
