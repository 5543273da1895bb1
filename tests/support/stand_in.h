#pragma once
// Stand-in programs for the process-control tests: /bin/sleep started with a
// command line of the test's choosing. The host's own sleep runs natively
// even when the tests run under an emulator, so /proc shows exactly the
// command line given. Only for test executables linked with
// private_pid_main.cpp.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::testing {

struct StandInOptions {
  bool ignoreSigterm = false;
  // Run as this user (and group) instead of the test's own; 0 keeps it.
  uid_t user = 0;
};

// Starts /bin/sleep with the command line `argv`; every word after the first
// must be a duration in seconds (sleep adds them up). Returns its pid once
// the new command line is in place, or -1. The caller reaps it.
pid_t SpawnStandIn(const std::vector<std::string>& argv, StandInOptions options = {});

}  // namespace qv::testing
