#pragma once
// Guard for the test programs that work on the router's fixed paths (they
// remove system files, kill daemons by name, write the upgrade log at its
// fixed place): they run only inside devsim, which sets DEVSIM=1 in the
// device, or in the guest of the real-kernel tier, a throwaway ARM machine
// whose init sets QV_SYSTEM_GUEST=1 and whose kernel was booted with a
// qv.round= word on its command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::testing {

// True inside the real-kernel tier's guest.
inline bool RunningInsideSystemGuest() {
  const char* guest = std::getenv("QV_SYSTEM_GUEST");
  if (guest == nullptr || std::strcmp(guest, "1") != 0) return false;
  std::ifstream in("/proc/cmdline");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return line.rfind("qv.round=", 0) == 0 || line.find(" qv.round=") != std::string::npos;
}

// True inside the simulated device or the system guest; otherwise says on
// stderr that `program` refuses to run, and why, and gives false.
inline bool RunningInsideDevice(const char* program, const char* why) {
  const char* device = std::getenv("DEVSIM");
  if (device != nullptr && std::strcmp(device, "1") == 0) return true;
  if (RunningInsideSystemGuest()) return true;
  std::fprintf(stderr, "%s: refusing to run outside the simulated device (%s)\n", program, why);
  return false;
}

}  // namespace qv::testing
