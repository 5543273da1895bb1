// Runs the release identification once, as the upgrade run does, and prints
// both flags after the checks' own lines:
//   firmware_probe        ->  ...check output...  "1889=N 19xx=N"
// Meant to run inside devsim, where /etc/qv_version and /usr/bin/vek are the
// device image's.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "utils/sha1/firmware.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "usage: firmware_probe\n"
        "Identifies the installed release from /etc/qv_version and /usr/bin/vek and\n"
        "prints \"1889=N 19xx=N\" (N is 0 or 1) after the checks' own lines.");
    return 0;
  }
  bool isRelease1889 = false;
  bool isRelease19xx = false;
  qv::upgrader::utils::sha1::ValidateVEKV1889Version(isRelease1889);
  qv::upgrader::utils::sha1::ValidateVEKV19xxVersion(isRelease19xx);
  std::cout << "1889=" << isRelease1889 << " 19xx=" << isRelease19xx << std::endl;
  return 0;
}
