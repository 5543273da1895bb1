// Recording stand-in for systemctl inside devsim: the host's service
// manager must never see the device's requests.
#include "tools/devsim/device_tool.h"

int main(int, char** argv) {
  int status = 0;
  qv::devsim::StartRun("systemctl", argv, status);
  return status;
}
