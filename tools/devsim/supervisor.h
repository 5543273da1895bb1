#pragma once
// Supervision from outside the device: the watchdog, the power cut, the
// timeout, the system log and the command's end.
#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "tools/devsim/device.h"
#include "tools/devsim/device_setup.h"
#include "tools/devsim/options.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

class LogWriteWatch;

class Supervisor {
 public:
  Supervisor(const Options& options, const Setup& setup, RunOutcome& outcome, LogWriteWatch* watch)
      : options_(options), setup_(setup), outcome_(outcome), watch_(watch) {}

  // Runs until the command ends, the device resets, time runs out or devsim
  // is interrupted. Returns devsim's exit status.
  int Run(pid_t init, int statusFd, int signalFd);

 private:
  void ReadStatus(int fd);
  void ReadSyslog();
  void CheckPowerCut();
  bool CutDue(std::string& log, uint64_t& records) const;
  bool HoldForCut();
  void TakeHeldCut();
  void WatchdogTick(uint64_t now);
  void Reset(const std::string& cause, uint64_t now);
  void Finish(RunOutcome::Kind kind, int status);
  bool MapWatchdogWord();

  const Options& options_;
  const Setup& setup_;
  RunOutcome& outcome_;
  pid_t init_ = -1;
  bool done_ = false;
  std::string statusBuffer_;

  volatile uint32_t* word_ = nullptr;
  void* map_ = MAP_FAILED;
  bool armed_ = false;
  uint32_t lastSeen_ = 0;
  uint64_t deadline_ = 0;

  qv::upgrader::utils::UniqueFd inotify_;

  // The exact cut: the watch's thread finds the record that is due while
  // its writer is held, leaves it here and wakes the loop through cutEvent_.
  LogWriteWatch* watch_ = nullptr;
  qv::upgrader::utils::UniqueFd cutEvent_;
  std::mutex cutMutex_;
  bool cutHeld_ = false;
  uint64_t heldRecords_ = 0;
  std::string heldLog_;
};

}  // namespace qv::devsim
