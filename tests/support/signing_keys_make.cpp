// Makes the signing-key set that the test processes of a ctest run copy
// (tests/support/signing_keys.h):
//
//   signing_keys_make DIR
//
// DIR is made anew (what was there is removed) and holds the whole set when
// the exit status is 0.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/signing_keys.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: signing_keys_make /ABSOLUTE/DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  static_cast<void>(std::system(("rm -rf --one-file-system '" + dir + "'").c_str()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "signing_keys_make: cannot make %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!qv::testing::SigningKeys::MakeShared(dir)) {
    std::fprintf(stderr, "signing_keys_make: the openssl command could not make the set in %s\n",
                 dir.c_str());
    return 1;
  }
  return 0;
}
