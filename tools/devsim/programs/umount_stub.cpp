// Recording stand-in for umount(8) inside devsim. It really unmounts the
// RAM disk at /tmp/ramdisk, as the upgrade expects to free that memory and
// tests look at what is left there; every other target is only recorded.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/devsim/device_tool.h"

int main(int argc, char** argv) {
  int status = 0;
  if (qv::devsim::StartRun("umount", argv, status)) return status;
  for (int i = 1; i < argc; ++i) {
    std::string target = argv[i];
    if (target.empty() || target[0] == '-') continue;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (target != "/tmp/ramdisk") continue;
    if (::umount2(target.c_str(), 0) != 0) {
      std::fprintf(stderr, "umount: %s: %s\n", argv[i], std::strerror(errno));
      status = 32;  // umount's status for a failed unmount
    }
  }
  return status;
}
