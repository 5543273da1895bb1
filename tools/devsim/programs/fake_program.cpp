// A stand-in for a long-running router program: the daemons the upgrade
// stops (started by devsim as fake-daemon under each daemon's name), the
// watchdog program and the LED flasher (fake-watchdog, fake-led), and the
// service manager. It runs until a signal ends it and records every signal
// it receives; SIGKILL, which it cannot see, is recorded by devsim's init.
//
//   NAME [--ignore-sigterm] [ANY...]
//
// --ignore-sigterm: record SIGTERM and keep running (a program that has to
// be killed). service-manager keeps running after SIGINT, which the upgrade
// sends to hold it. Other arguments are accepted and ignored, so the fake
// can be started with the real program's command text.
//
// DEVSIM_START_DELAY_MS=N in the environment makes it wait N ms before it
// takes its signals over, as a program that is slow to start: a signal in
// that time has its default action.
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/devsim/device_tool.h"
#include "tools/devsim/programs/fake_common.h"

int main(int argc, char** argv) {
  using namespace qv::devsim;
  const std::string name = ToolName(argv[0]);
  bool ignoreTerm = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-sigterm") == 0) ignoreTerm = true;
  }
  const bool holdsOnInterrupt = name == "service-manager";

  if (const char* delay = std::getenv("DEVSIM_START_DELAY_MS")) {
    const long ms = std::strtol(delay, nullptr, 10);
    if (ms > 0) {
      timespec left{ms / 1000, (ms % 1000) * 1000000L};
      while (::nanosleep(&left, &left) != 0) {
      }
    }
  }
  sigset_t set;
  BlockSignals(set);
  RecordStart(name, argv);
  NotifyReady();
  while (true) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    RecordSignal(name.c_str(), sig);
    if (IsHarmless(sig)) continue;
    if (sig == SIGTERM && ignoreTerm) continue;
    if (sig == SIGINT && holdsOnInterrupt) continue;
    DieBy(sig);
  }
}
