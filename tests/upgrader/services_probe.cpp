// Runs one service-quiescing operation inside the simulated device, so the
// tests can look at the device's files and its record of commands afterwards.
//   services_probe hold | stop | disable | enable | rtc
//   services_probe purge [SECONDS]      (SECONDS: the clock reading to use)
//   services_probe companions WATCHDOG LEDFLASHER
// disable and enable print "true" or "false" (their result).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/inside_device.h"
#include "upgrader/rtc.h"
#include "upgrader/services.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: services_probe hold|stop|disable|enable|rtc\n"
               "       services_probe purge [SECONDS]\n"
               "       services_probe companions WATCHDOG LEDFLASHER\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string op = argv[1];
  namespace u = qv::upgrader::utils;
  if (op == "--help") {
    Usage();
    return 0;
  }
  if (!qv::testing::RunningInsideDevice("services_probe", "it kills daemons by name")) return 2;
  if (op == "hold" && argc == 2) {
    u::HoldServiceManager();
  } else if (op == "stop" && argc == 2) {
    u::StopServices();
  } else if (op == "disable" && argc == 2) {
    std::puts(DisableAutoStartBinaries() ? "true" : "false");
  } else if (op == "enable" && argc == 2) {
    std::puts(EnableAutoStartBinaries() ? "true" : "false");
  } else if (op == "rtc" && argc == 2) {
    u::ClearRtcOscillatorStopFlag();
  } else if (op == "purge" && argc == 2) {
    u::PurgeStaleUpgradeFiles();
  } else if (op == "purge" && argc == 3) {
    char* end = nullptr;
    long long seconds = std::strtoll(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0') {
      std::fprintf(stderr, "services_probe: bad seconds '%s'\n", argv[2]);
      return 2;
    }
    u::PurgeStaleUpgradeFiles(static_cast<std::time_t>(seconds));
  } else if (op == "companions" && argc == 4) {
    u::StartCompanionPrograms(argv[2], argv[3]);
  } else {
    return Usage();
  }
  return 0;
}
