#pragma once
// Another local user of the simulated router: a network daemon's account
// that an attacker took over, as a real process of uid 1000 (not root, no
// capabilities, no supplementary groups) running a shell script. The
// command line is for the device's shell; end it with " &" to let the
// script run on beside what follows.
#include <string>

#include "tools/devsim/testing/devsim.h"

namespace qv::testing {

inline constexpr unsigned kLocalUserId = 1000;

// util-linux's setpriv, named by its path: BusyBox's applet of that name
// comes first on the device's PATH in its BusyBox mode and cannot change
// user ids.
inline std::string AsLocalUser(const std::string& script) {
  const std::string id = std::to_string(kLocalUserId);
  return "/usr/bin/setpriv --reuid=" + id + " --regid=" + id + " --clear-groups /bin/sh -c " +
         qv::devsim::testing::ShellQuote(script);
}

}  // namespace qv::testing
