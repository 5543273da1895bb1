/*
 * Redraws one line from a background thread while the caller works. The constructor takes the
 * starting counter and starts the thread; Finish stops and joins it before drawing the last state,
 * so two threads never draw at once.
 */
#include "tools/udpack/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace qv::udpack {

Progress::Progress(bool enabled, std::string label, uint64_t totalBytes, Counter counter)
    : label_(std::move(label)), total_(totalBytes), counter_(counter) {
  // Returning here leaves active_ false, which makes Finish and the destructor do nothing.
  if (!enabled || totalBytes < kProgressMinBytes || ::isatty(STDERR_FILENO) != 1) return;
  if (!ReadCounter(start_)) return;
  active_ = true;
  Show(0);
  thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() { Finish(false); }

void Progress::Finish(bool done) {
  if (!active_) return;
  {
    // Setting stop_ under the mutex keeps the wake-up from falling between Run's test and its
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  active_ = false;
  uint64_t now = 0;
  if (done) {
    Show(total_);
  } else if (ReadCounter(now)) {
    Show(now - start_);
  }
  std::fputc('\n', stderr);
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout with stop_ still false redraws the line, about five times a second at most.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
    uint64_t now = 0;
    if (ReadCounter(now)) Show(now - start_);
  }
}

bool Progress::ReadCounter(uint64_t& value) const {
  std::ifstream io("/proc/self/io");
  const std::string wanted = counter_ == Counter::kRead ? "rchar:" : "wchar:";
  std::string key;
  uint64_t number = 0;
  while (io >> key >> number) {
    if (key == wanted) {
      value = number;
      return true;
    }
  }
  return false;
}

void Progress::Show(uint64_t bytes) const {
  // The counter covers the whole process, so other I/O can carry it past the total.
  if (bytes > total_) bytes = total_;
  const double mib = 1024.0 * 1024.0;
  // The line is rewritten in place; the blanks cover a longer earlier one.
  std::fprintf(stderr, "\r%s: %3u%% (%.1f of %.1f MiB)   ", label_.c_str(),
               static_cast<unsigned>(total_ == 0 ? 100 : bytes * 100 / total_),
               static_cast<double>(bytes) / mib, static_cast<double>(total_) / mib);
  std::fflush(stderr);
}

}  // namespace qv::udpack
