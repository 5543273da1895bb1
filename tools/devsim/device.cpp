#include "tools/devsim/device.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/devsim/clock.h"
#include "tools/devsim/device_init.h"
#include "tools/devsim/device_setup.h"
#include "tools/devsim/supervisor.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/write_watch.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

using qv::upgrader::utils::UniqueFd;

std::vector<Event> MergeByTime(const std::vector<Event>& recorded,
                               const std::vector<Event>& received) {
  // The record's own order is kept (it is the order of the writes); the
  // received messages are slotted in by their time of arrival.
  std::vector<Event> all;
  all.reserve(recorded.size() + received.size());
  size_t j = 0;
  for (const Event& e : recorded) {
    while (j < received.size() && received[j].micros < e.micros) all.push_back(received[j++]);
    all.push_back(e);
  }
  while (j < received.size()) all.push_back(received[j++]);
  return all;
}

int RunDevice(const Options& options, RunOutcome& outcome) {
  if (::geteuid() != 0) {
    outcome.failure =
        "needs root: the flash is an ext4 file system on a loop device, which a user namespace "
        "cannot mount (run as root, e.g. with sudo)";
    return kExitFailure;
  }
  Setup s;
  std::string error;
  if (!FindToolsDir(options, s.toolsDir, error) || !MakeWorkDir(options, s.work, error)) {
    outcome.failure = error;
    return kExitFailure;
  }
  // Everything mounted from here on exists only in this private namespace
  // and goes away with it, whatever happens to devsim.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    outcome.failure = ErrnoText("cannot make a private mount namespace", errno);
    RemoveTreeOnOneFs(s.work);
    return kExitFailure;
  }
  int exitStatus = kExitFailure;
  if (!PrepareImage(options, s, error) || !SetUpDevice(options, s, outcome, error)) {
    outcome.failure = error;
    TearDown(options, s, outcome);
    return kExitFailure;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, sig);
  sigset_t oldMask;
  ::sigprocmask(SIG_BLOCK, &handled, &oldMask);
  UniqueFd signalFd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  int statusPipe[2];
  if (!signalFd || ::pipe2(statusPipe, O_CLOEXEC) != 0) {
    outcome.failure = ErrnoText("cannot set up supervision", errno);
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  UniqueFd statusRead(statusPipe[0]);
  UniqueFd statusWrite(statusPipe[1]);
  LogWriteWatch watch;
  if (options.havePowerCut && !watch.Prepare(error)) {
    outcome.failure = error;
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  LogWriteWatch* const cutWatch = options.havePowerCut ? &watch : nullptr;
  Say(options, "booting");
  outcome.bootMicros = MonotonicMicros();
  const pid_t init = CloneIntoPidNamespace();
  if (init < 0) {
    outcome.failure = ErrnoText("cannot start the device in a new PID namespace", errno);
    TearDown(options, s, outcome);
    return kExitFailure;
  }
  if (init == 0) {
    statusRead.Reset();
    DeviceInit(options, s, cutWatch, statusWrite.Release());
  }
  statusWrite.Reset();
  // A power cut or watchdog reset must land right after the event that
  // triggers it, before the device goes on: a real-time priority lets the
  // supervisor preempt the device's processes. Best effort.
  struct sched_param param {};
  param.sched_priority = 1;
  ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);

  Supervisor supervisor(options, s, outcome, cutWatch);
  exitStatus = supervisor.Run(init, statusRead.Get(), signalFd.Get());
  param.sched_priority = 0;
  ::sched_setscheduler(0, SCHED_OTHER, &param);

  std::vector<Event> recorded;
  if (!ReadEventFile(s.recordFile, recorded)) {
    std::fprintf(stderr, "devsim: cannot read the event record %s\n", s.recordFile.c_str());
  }
  outcome.events = MergeByTime(recorded, outcome.syslog);
  TearDown(options, s, outcome);
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  return exitStatus;
}

}  // namespace qv::devsim
