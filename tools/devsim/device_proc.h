#pragma once
// Reading the device's processes from its /proc (seen from the host).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/device.h"

namespace qv::devsim {

// The device's processes other than its init, zombies left out.
std::vector<ProcessInfo> ListProcesses(const std::string& procDir);

// When the command has ended, waits (within `limitMicros`) until no device
// process is busy with a signal, so a signal sent just before the end is in
// the report. A process that stays busy (one that spins, say) only delays
// the end by the limit.
void WaitForSignalsToSettle(const std::string& procDir, uint64_t limitMicros);

}  // namespace qv::devsim
