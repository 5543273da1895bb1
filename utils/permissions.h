#pragma once
// Checks of an installed file system: permission bits, symbolic links and
// link targets. Each gives a verdict that does not depend on `logFailures`;
// with it set, the reason for a false verdict goes to the upgrade log as one
// record. Nothing on the file system is changed.
#include <cstdint>
#include <string>

namespace qv::upgrader::utils {

// True when `path` (links followed) can be examined and its permission bits
// 0777 equal `expectedPermissions`. Set-user-ID, set-group-ID and sticky bits
// are not compared, so an expected value with a bit outside 0777 never
// matches. Records: "Unable to stat PATH", or "Expected permissions E\n
// Actual permissions A" (decimal).
[[nodiscard]] bool VerifyPermissions(const std::string& path, uint32_t expectedPermissions,
                                     bool logFailures);

// True when `path` itself is a symbolic link (a dangling one included).
// Records: "Unable to lstat PATH", or "Link PATH has mode M" (the whole mode
// word in decimal).
[[nodiscard]] bool LinkExists(const std::string& path, bool logFailures);

// True when the stored target of the link at `path` (at most 128 bytes, not
// resolved) equals `expectedTarget` byte for byte. Records: "Unable to read
// link from PATH", or "Current Target is T\nExpected Target is E".
[[nodiscard]] bool VerifyLink(const std::string& path, const std::string& expectedTarget,
                              bool logFailures);

}  // namespace qv::upgrader::utils
