#pragma once
// Inside the device: the PID namespace's init.
#include <sys/types.h>

#include "tools/devsim/device_setup.h"
#include "tools/devsim/options.h"

namespace qv::devsim {

class LogWriteWatch;

// The device's first process: mounts its /proc, enters its root, starts the
// boot programs and the command, then reaps processes until it is killed.
// Reports "started PID", "exit STATUS" or "error TEXT" lines on `statusFd`.
[[noreturn]] void DeviceInit(const Options& options, const Setup& s, LogWriteWatch* watch,
                             int statusFd);

// Raw clone: the child becomes PID 1 of a new PID namespace while the
// parent stays in the host's, free to fork nothing more into the device.
pid_t CloneIntoPidNamespace();

}  // namespace qv::devsim
