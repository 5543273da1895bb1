#pragma once
// Shell commands on this machine (not in the simulated device): the suites
// that drive the host's programs (devsim itself, a rehearsal, udpack through
// the shell) or ask the shell what it makes of a word.
#include <string>

namespace qv::testing {

// Runs `command` with /bin/sh and gives its standard output in `output`.
// Returns the command's exit status, or -1 when the shell could not be
// started or the command ended by a signal.
int RunOnHost(const std::string& command, std::string& output);

}  // namespace qv::testing
