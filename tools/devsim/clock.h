#pragma once
// The clock of every time in devsim's record and report: CLOCK_MONOTONIC in
// microseconds, which the device's processes share with devsim. Only an
// async-signal-safe call, so a device program may stamp with it in a signal
// handler.
#include <time.h>

#include <cstdint>

namespace qv::devsim {

inline uint64_t MonotonicMicros() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

}  // namespace qv::devsim
