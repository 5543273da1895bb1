// Recording stand-in for systemctl inside devsim: the host's service
// manager must never see the device's requests.
#include "tools/devsim/device_tool.h"

int main(int, char** argv) {
  using namespace qv::devsim;
  RecordInvocation("systemctl", argv);
  int status = 0;
  if (ConfiguredFailure("systemctl", status)) return status;
  return 0;
}
