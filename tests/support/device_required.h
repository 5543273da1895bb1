#pragma once
// The one place where a suite gives up on a test because this machine lacks
// what the device needs (root, a usable devsim, BusyBox, a mount of its
// own). A developer's build skips such a test and says why. A run with
// QV_REQUIRE_DEVSIM=1 (CI and ./dev.sh test set it) fails it instead: there
// a green run has to mean that the device tests ran.
//
//   QV_DEVSIM_REQUIRE();                         // devsim can set up a device
//   if (!mounted) QV_SKIP_WITHOUT_DEVICE("cannot mount a small tmpfs here");
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/devsim/testing/devsim.h"

namespace qv::testing {

// True when a missing device fails the test rather than skipping it.
inline bool DeviceRequired() {
  const char* required = std::getenv("QV_REQUIRE_DEVSIM");
  return required != nullptr && std::strcmp(required, "1") == 0;
}

}  // namespace qv::testing

// Ends the current test (or fixture SetUp) for want of the device: a skip
// with `reason`, or a failure under QV_REQUIRE_DEVSIM=1.
#define QV_SKIP_WITHOUT_DEVICE(reason)                                                    \
  do {                                                                                    \
    const std::string qv_reason_ = (reason);                                              \
    if (::qv::testing::DeviceRequired()) {                                                \
      GTEST_FAIL() << qv_reason_ << " (QV_REQUIRE_DEVSIM=1: a device test may not skip)"; \
    }                                                                                     \
    GTEST_SKIP() << qv_reason_;                                                           \
  } while (0)

// Ends the current test unless devsim can set up a device here.
#define QV_DEVSIM_REQUIRE()                                            \
  do {                                                                 \
    std::string qv_devsim_why_;                                        \
    if (!::qv::devsim::testing::Device::Available(qv_devsim_why_)) {   \
      QV_SKIP_WITHOUT_DEVICE("devsim unavailable: " + qv_devsim_why_); \
    }                                                                  \
  } while (0)
