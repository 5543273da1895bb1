// Runs one clean-up operation per invocation and prints its outcome as one
// line of "key=value" words on standard output, so a test can drive the
// clean-up inside the simulated device, where its fixed paths are private.
//
//   cleanup_driver perform REQUIRED   PerformCleanup on a fresh object (enough starts 0)
//   cleanup_driver trace REQUIRED     the same, printing "@unlink PATH" before each unlink
//                                     and "@sync" before each sync (the driver is linked
//                                     with --wrap=unlink,--wrap=sync)
//   cleanup_driver require REQUIRED   RequireCleanup on a fresh object (needed starts 0)
//   cleanup_driver find FAMILY        earliest archive time (time starts -1)
//   cleanup_driver unlink FAMILY      unlink the earliest archive
//   cleanup_driver kernel VERSION     MatchesKernelVersion (matches starts 0)
// FAMILY is syslog, messages or home. Runs only inside devsim ($DEVSIM=1).
// Exit status 0, or 2 for a wrong command line or outside the device.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cleanup/cleanup_k7xxx.h"
#include "cleanup/cleanup_utils.h"
#include "tests/support/inside_device.h"

extern "C" int __real_unlink(const char* path);
extern "C" void __real_sync();

namespace {

bool gTrace = false;

}  // namespace

// Every removal and every free-space measurement (which begins with a sync)
// of the clean-up, in order, so a test can check the sequence exactly.
extern "C" int __wrap_unlink(const char* path) {
  if (gTrace) {
    std::printf("@unlink %s\n", path);
    std::fflush(stdout);
  }
  return __real_unlink(path);
}

extern "C" void __wrap_sync() {
  if (gTrace) {
    std::printf("@sync\n");
    std::fflush(stdout);
  }
  __real_sync();
}

namespace {

namespace cu = qv::upgrader::cleanup::utils;
using qv::upgrader::cleanup::CleanupK7XXX;

int Usage() {
  std::fprintf(stderr,
               "usage: cleanup_driver perform|trace|require REQUIRED\n"
               "       cleanup_driver find|unlink syslog|messages|home\n"
               "       cleanup_driver kernel VERSION\n");
  return 2;
}

bool ParseBytes(const char* text, uint32_t& bytes) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFull) return false;
  bytes = static_cast<uint32_t>(value);
  return true;
}

int Family(const std::string& op, const std::string& family) {
  int32_t time = -1;
  bool result = false;
  if (family == "syslog") {
    result = op == "find" ? cu::FindEarliestVarLogSyslogTime(time)
                          : cu::UnlinkEarliestVarLogSyslogTime();
  } else if (family == "messages") {
    result =
        op == "find" ? cu::FindEarliestVarLogMessageTime(time) : cu::UnlinkEarliestVarLogMessage();
  } else if (family == "home") {
    result = op == "find" ? cu::FindEarliestHomeLogTime(time) : cu::UnlinkEarliestHomeLogFile();
  } else {
    return Usage();
  }
  if (op == "find") {
    std::printf("result=%d time=%d\n", result ? 1 : 0, static_cast<int>(time));
  } else {
    std::printf("result=%d\n", result ? 1 : 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qv::testing::RunningInsideDevice("cleanup_driver", "it removes system files")) return 2;
  if (argc != 3) return Usage();
  const std::string op = argv[1];
  const std::string arg = argv[2];

  if (op == "perform" || op == "trace" || op == "require") {
    uint32_t required = 0;
    if (!ParseBytes(arg.c_str(), required)) return Usage();
    CleanupK7XXX cleanup(required);
    bool flag = false;
    const bool perform = op != "require";
    gTrace = op == "trace";
    const bool result = perform ? cleanup.PerformCleanup(flag) : cleanup.RequireCleanup(flag);
    gTrace = false;
    std::printf("result=%d %s=%d free=%u required=%u\n", result ? 1 : 0,
                perform ? "enough" : "needed", flag ? 1 : 0, cleanup.FreeSpace(),
                cleanup.FreeSpaceRequired());
    return 0;
  }
  if (op == "find" || op == "unlink") return Family(op, arg);
  if (op == "kernel") {
    bool matches = false;
    const bool result = cu::MatchesKernelVersion(arg, matches);
    std::printf("result=%d matches=%d\n", result ? 1 : 0, matches ? 1 : 0);
    return 0;
  }
  return Usage();
}
