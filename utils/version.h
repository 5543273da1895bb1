#pragma once
// Four-part release numbers such as "1.9.5.0" (an optional leading v or V;
// anything after the fourth run of digits is ignored).
#include <cstdint>
#include <string>

namespace qv::upgrader::utils {

// Parses four dot-separated decimal runs into `version[0..3]`. Returns false
// on a malformed text or a component that does not fit a signed 32-bit
// integer; the components read before the failure stay written.
[[nodiscard]] bool Parse4PartVersion(const std::string& text, int32_t* version);

// True when both texts parse; `inBranch` is then true exactly when `version`
// shares the first two components with `branchStart` and is not older in the
// last two. On failure `inBranch` is untouched.
[[nodiscard]] bool IsUpgradeInMajorBranch(const std::string& version,
                                          const std::string& branchStart, bool& inBranch);

// Orders two releases by all four components, first to fourth, as signed
// integers. True when both texts parse; `order` is then negative, zero or
// positive as `a` is older than, the same as or newer than `b`. On failure
// `order` is untouched.
[[nodiscard]] bool Compare4PartVersions(const std::string& a, const std::string& b, int& order);

}  // namespace qv::upgrader::utils
