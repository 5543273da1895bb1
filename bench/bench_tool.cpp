// Small command-line front ends over library functions, so that bench/run.sh
// can time them as whole processes beside the standard tools that do the
// same work (both sides then pay the same process start-up).
//
//   bench_tool sha1 FILE              GenerateSHA1HashFromFile; prints the digest
//   bench_tool copy SOURCE DEST       DuplicateFile
//   bench_tool peak-rss COMMAND...    runs COMMAND; prints its peak resident set in KiB
//   bench_tool check-process NAME     check_process; prints the process id (0: none)
//   bench_tool time RUNS TEXT         runs the shell text TEXT (sh -c, its output to
//                                     /dev/null) RUNS times; prints the median wall
//                                     time in seconds, less the median of an empty shell
//                                     (hyperfine's correction), where hyperfine is absent
//   bench_tool stage3 [--no-sync] COUNT...
//                                     inside devsim only: for each COUNT, lays out COUNT
//                                     log archives and runs a clean-up that never has
//                                     enough space; prints "COUNT MILLISECONDS" lines,
//                                     the time of stage 3 (from its announcement to the
//                                     next record, the check after it).
//                                     With --no-sync the clean-up's syncs do nothing
//                                     (sync flushes every file system of the machine, so
//                                     on a shared one its cost is the other writers')
// Exit status: 0 done, 1 the operation failed, 2 wrong command line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup/cleanup_k7xxx.h"
#include "tests/support/inside_device.h"
#include "upgrader/reboot.h"
#include "utils/filesystem/file_copy.h"
#include "utils/sha1/sha1.h"
#include "utils/upgrade_log.h"

extern "C" void __real_sync();

namespace {

bool gSkipSync = false;

}  // namespace

// The tool is linked with --wrap=sync, so that stage3 --no-sync can time the
// clean-up's own work apart from the machine-wide flushes.
extern "C" void __wrap_sync() {
  if (!gSkipSync) __real_sync();
}

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: bench_tool sha1 FILE\n"
               "       bench_tool copy SOURCE DEST\n"
               "       bench_tool peak-rss COMMAND [ARG...]\n"
               "       bench_tool check-process NAME\n"
               "       bench_tool time RUNS TEXT\n"
               "       bench_tool stage3 [--no-sync] COUNT...   (inside devsim only)\n");
  return 2;
}

int PeakRss(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_tool: fork");
    return 1;
  }
  if (pid == 0) {
    // Only the command's own output is wanted on standard output.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "bench_tool: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("bench_tool: wait4");
    return 1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_tool: %s failed\n", argv[0]);
    return 1;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

// Wall time of one run of `sh -c text` in seconds, its output discarded (as
// hyperfine does); negative when it could not run or failed.
double TimeShell(const char* text) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Time(const char* runsText, const char* text) {
  char* end = nullptr;
  const long runs = std::strtol(runsText, &end, 10);
  if (end == runsText || *end != '\0' || runs < 1 || runs > 1000) return Usage();
  std::vector<double> shell, command;
  for (long i = 0; i < runs; ++i) {
    const double empty = TimeShell("");
    const double took = TimeShell(text);
    if (took < 0 || empty < 0) {
      std::fprintf(stderr, "bench_tool: %s failed\n", text);
      return 1;
    }
    shell.push_back(empty);
    command.push_back(took);
  }
  std::printf("%.6f\n", std::max(0.0, Median(command) - Median(shell)));
  return 0;
}

bool Touch(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, "z", 1) == 1;
  return ::close(fd) == 0 && written;
}

// COUNT archives over the three families: up to 50 each under /var/log,
// the rest (at most 10000) in the home family.
bool LayOutArchives(long count) {
  const long perVarLog = std::min(50L, count / 20);
  const long home = count - 2 * perVarLog;
  if (home > 10000) return false;
  char name[64];
  for (long i = 0; i < home; ++i) {
    std::snprintf(name, sizeof name, "/home/logs/log-%05ld.txt.gz", i);
    if (!Touch(name)) return false;
  }
  for (long i = 1; i <= perVarLog; ++i) {
    std::snprintf(name, sizeof name, "/var/log/messages.%ld.gz", i);
    if (!Touch(name)) return false;
    std::snprintf(name, sizeof name, "/var/log/sys.log.%ld.gz", i);
    if (!Touch(name)) return false;
  }
  ::sync();
  return true;
}

int Stage3(int argc, char** argv) {
  if (!qv::testing::RunningInsideDevice("bench_tool stage3", "it removes system files")) return 2;
  // The stage's records mark its start and end.
  using Clock = std::chrono::steady_clock;
  Clock::time_point stageStart, stageEnd;
  bool inStage = false;
  qv::upgrader::utils::SetUpgradeLogSink([&](const std::string& text) {
    if (text == "Clearing logs files") {
      stageStart = Clock::now();
      inStage = true;
    } else if (inStage) {
      stageEnd = Clock::now();
      inStage = false;
    }
  });
  ::mkdir("/home", 0755);
  ::mkdir("/home/logs", 0755);
  ::mkdir("/var/log", 0755);
  int first = 0;
  if (argc > 0 && std::strcmp(argv[0], "--no-sync") == 0) first = 1;
  for (int i = first; i < argc; ++i) {
    char* end = nullptr;
    const long count = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || count < 0) return Usage();
    if (!LayOutArchives(count)) {
      std::fprintf(stderr, "bench_tool: cannot lay out %ld archives\n", count);
      return 1;
    }
    // More than any flash holds: every stage runs and every archive goes.
    qv::upgrader::cleanup::CleanupK7XXX cleanup(4000000000u);
    bool enough = false;
    gSkipSync = first == 1;
    stageStart = stageEnd = Clock::time_point();
    const bool done = cleanup.PerformCleanup(enough);
    gSkipSync = false;
    if (!done || stageEnd == Clock::time_point()) return 1;
    const auto elapsed = stageEnd - stageStart;
    std::printf("%ld %.3f\n", count, std::chrono::duration<double, std::milli>(elapsed).count());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The library's records (an unreadable file, say) go to standard error,
  // never into this machine's /tmp/upgrade_log.
  qv::upgrader::utils::SetUpgradeLogSink(
      [](const std::string& text) { std::fprintf(stderr, "bench_tool: %s\n", text.c_str()); });
  const std::string command = argv[1];
  if (command == "sha1" && argc == 3) {
    std::string hex;
    if (!qv::upgrader::utils::sha1::GenerateSHA1HashFromFile(argv[2], hex)) return 1;
    std::printf("%s  %s\n", hex.c_str(), argv[2]);
    return 0;
  }
  if (command == "copy" && argc == 4) {
    return qv::upgrader::utils::filesystem::DuplicateFile(argv[2], argv[3]) ? 0 : 1;
  }
  if (command == "peak-rss" && argc >= 3) return PeakRss(argv + 2);
  if (command == "check-process" && argc == 3) {
    std::printf("%d\n", qv::upgrader::utils::check_process(argv[2]));
    return 0;
  }
  if (command == "time" && argc == 4) return Time(argv[2], argv[3]);
  if (command == "stage3" && argc >= 3) return Stage3(argc - 2, argv + 2);
  return Usage();
}
