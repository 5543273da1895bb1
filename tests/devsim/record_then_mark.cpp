// For the power-cut tests: COUNT times over, writes the upgrade-log record
// "step I" (through the driver's own log writer) and then makes the file
// DIR/made-I. After a cut at record N the files made-1 .. made-(N-1) exist.
//   record_then_mark COUNT DIR
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/upgrade_log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: record_then_mark COUNT DIR\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  for (int i = 1; i <= count; ++i) {
    if (!qv::upgrader::utils::LogToUpgradeLog("step " + std::to_string(i))) {
      std::fprintf(stderr, "record_then_mark: record %d not written\n", i);
      return 1;
    }
    const std::string path = std::string(argv[2]) + "/made-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
