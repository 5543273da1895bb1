#pragma once
// Guard for the test programs that work on the router's fixed paths (they
// remove system files, kill daemons by name, write the upgrade log at its
// fixed place): they run only inside devsim, which sets DEVSIM=1 in the
// device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::testing {

// True inside the simulated device; otherwise says on stderr that `program`
// refuses to run, and why, and gives false.
inline bool RunningInsideDevice(const char* program, const char* why) {
  const char* device = std::getenv("DEVSIM");
  if (device != nullptr && std::strcmp(device, "1") == 0) return true;
  std::fprintf(stderr, "%s: refusing to run outside the simulated device (%s)\n", program, why);
  return false;
}

}  // namespace qv::testing
