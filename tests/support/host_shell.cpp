#include "tests/support/host_shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace qv::testing {

int RunOnHost(const std::string& command, std::string& output) {
  output.clear();
  // Not an owner: the exit status is what pclose returns.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::testing
