#pragma once
// devsim rehearse --power-cuts: the package's upgrade cut by a power loss
// right after each of its records, each followed by a boot and the upgrade
// again with the package put back.
#include "tools/devsim/rehearse.h"

namespace qv::devsim {

// Prints one row per cut point (or, with --json, one object). Returns 0 when
// every rerun installed, 1 when one did not, 2 for a bad command line, 125
// when a device could not be run.
int RehearsePowerCuts(const RehearseOptions& options);

}  // namespace qv::devsim
