// Recording stand-in for mount(8) inside devsim: the device's root is
// devsim's overlay, so remounts (e.g. with another compression) are only
// recorded, and succeed unless a failure is configured.
#include "tools/devsim/device_tool.h"

int main(int, char** argv) {
  int status = 0;
  qv::devsim::StartRun("mount", argv, status);
  return status;
}
