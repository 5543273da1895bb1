#pragma once
// A progress line on standard error for long package work. The reader and
// the writer stream the package through fixed buffers without callbacks, so
// the line follows the process's own I/O counters (/proc/self/io): bytes
// read while verifying and extracting, bytes written while creating.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qv::udpack {

class Progress {
 public:
  enum class Counter { kRead, kWritten };

  // Shows "LABEL: N% (X of Y MiB)" for `totalBytes` of work counted by
  // `counter`, when `enabled`, standard error is a terminal, the work is
  // large enough to be worth it and the counters can be read. Otherwise
  // does nothing.
  Progress(bool enabled, std::string label, uint64_t totalBytes, Counter counter);
  // Stops the line (as Finish(false) when Finish was not called).
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the line: at 100% when `done`, where it stood otherwise.
  void Finish(bool done);

 private:
  void Run();
  bool ReadCounter(uint64_t& value) const;
  void Show(uint64_t bytes) const;

  std::string label_;
  uint64_t total_ = 0;
  Counter counter_;
  uint64_t start_ = 0;
  bool active_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Work below this many bytes finishes before a line would help.
inline constexpr uint64_t kProgressMinBytes = 1024 * 1024;

}  // namespace qv::udpack
