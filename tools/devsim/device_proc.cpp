#include "tools/devsim/device_proc.h"

#include <dirent.h>
#include <time.h>

#include <cstdlib>

#include "tools/devsim/clock.h"
#include "tools/devsim/sys_util.h"
#include "utils/owner.h"

namespace qv::devsim {

using qv::upgrader::utils::UniqueDir;

namespace {

// The device's process ids as /proc names them, devsim's own init (1)
// left out.
std::vector<std::string> DeviceProcessIds(const std::string& procDir) {
  std::vector<std::string> ids;
  const UniqueDir dir(::opendir(procDir.c_str()));
  if (!dir) return ids;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name != "1") ids.push_back(name);
  }
  return ids;
}

// Whether a device process is still busy with a signal, judged from its
// /proc status: a signal is pending for it; it is running or in the middle
// of a write (a fake between taking a signal and recording it); or it has
// ended and init has yet to reap it (and record a SIGKILL).
bool BusyWithSignal(const std::string& status) {
  char state = '?';
  long long parent = -1;
  bool pending = false;
  for (const std::string& line : SplitAt(status, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    if (value == std::string::npos) continue;
    if (key == "State") {
      state = line[value];
    } else if (key == "PPid") {
      parent = std::strtoll(line.c_str() + value, nullptr, 10);
    } else if (key == "SigPnd" || key == "ShdPnd") {
      pending = pending || line.find_first_not_of("0", value) != std::string::npos;
    }
  }
  if (state == 'Z') return parent == 1;
  return pending || state == 'R' || state == 'D';
}

}  // namespace

std::vector<ProcessInfo> ListProcesses(const std::string& procDir) {
  std::vector<ProcessInfo> list;
  for (const std::string& name : DeviceProcessIds(procDir)) {
    const int64_t pid = std::strtoll(name.c_str(), nullptr, 10);
    std::string stat;
    if (!ReadFile(procDir + "/" + name + "/stat", stat)) continue;
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    ProcessInfo info;
    info.pid = pid;
    if (ReadFile(procDir + "/" + name + "/comm", info.name) && !info.name.empty() &&
        info.name.back() == '\n') {
      info.name.pop_back();
    }
    std::string cmdline;
    if (ReadFile(procDir + "/" + name + "/cmdline", cmdline)) {
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      info.cmdline = cmdline;
    }
    list.push_back(info);
  }
  return list;
}

void WaitForSignalsToSettle(const std::string& procDir, uint64_t limitMicros) {
  const uint64_t until = MonotonicMicros() + limitMicros;
  while (true) {
    bool busy = false;
    for (const std::string& name : DeviceProcessIds(procDir)) {
      std::string status;
      if (ReadFile(procDir + "/" + name + "/status", status) && BusyWithSignal(status)) {
        busy = true;
        break;
      }
    }
    if (!busy || MonotonicMicros() >= until) return;
    const struct timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace qv::devsim
