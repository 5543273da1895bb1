#pragma once
// Stand-in programs for the process-control tests: the test binary itself,
// re-executed with a command line of the test's choosing, waiting for a
// signal. Only for test executables linked with private_pid_main.cpp.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::testing {

// Environment variable that makes the test binary behave as a stand-in.
inline constexpr const char* kStandInVariable = "QV_TEST_STAND_IN";

struct StandInOptions {
  bool ignoreSigterm = false;
};

// Starts a stand-in whose command line is `argv` and returns its pid once the
// new command line is in place (or -1). The caller reaps it.
pid_t SpawnStandIn(const std::vector<std::string>& argv, StandInOptions options = {});

}  // namespace qv::testing
