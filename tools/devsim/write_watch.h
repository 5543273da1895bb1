#pragma once
// Holds the device's writers at the upgrade log, for an exact power cut.
//
// The device's command (and everything it starts) runs under a seccomp
// filter that hands each write-family system call to devsim before it
// happens. A write to any other file goes on untouched. A write to the
// watched log is carried out by devsim itself, through a duplicate of the
// writer's descriptor (same open file, same offset and O_APPEND), while the
// writer is still held in the call; devsim then decides, and only when it
// lets the writer go does the write return. A power cut decided at that
// point lands after the record reached the log and before the writer did
// anything else.
//
// Calls that move data into the log without a write of bytes from memory
// (sendfile, splice, copy_file_range) are refused with EINVAL, which tools
// answer by falling back to plain writes, so every record arrives through a
// held write. Records that arrive otherwise (a rename or link of a whole
// file onto the log, a shared mapping) are not held.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "utils/unique_fd.h"

namespace qv::devsim {

class LogWriteWatch {
  using UniqueFd = qv::upgrader::utils::UniqueFd;

 public:
  LogWriteWatch() = default;
  ~LogWriteWatch() { Stop(); }
  LogWriteWatch(const LogWriteWatch&) = delete;
  LogWriteWatch& operator=(const LogWriteWatch&) = delete;

  // Before the device starts: the channel the device's filter comes back
  // through. False, with `error` set, when it cannot be made.
  [[nodiscard]] bool Prepare(std::string& error);

  // In the device, in the command's process just before it runs the
  // command: installs the filter and hands it to devsim. False, with
  // `error` set, when the kernel refuses.
  [[nodiscard]] bool InstallInDevice(std::string& error);

  // In devsim once the device started: closes the device's end of the
  // channel and serves the held writes on a thread of its own. After every
  // write to `logPath` (a host path of the device's log) `afterLogWrite`
  // runs on that thread with the writer still held; when it returns true
  // the writer is never let go (the device has been reset).
  void Start(const std::string& logPath, std::function<bool()> afterLogWrite);

  // Ends the thread. Writers still held fail; call after the device ended.
  void Stop();

 private:
  void Serve();

  UniqueFd devsimEnd_;
  UniqueFd deviceEnd_;
  UniqueFd stop_;
  std::string logPath_;
  std::function<bool()> afterLogWrite_;
  std::thread thread_;
};

}  // namespace qv::devsim
