// The version-file scan of release identification over arbitrary file
// contents: which lines it shows, where it stops and its verdict.
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/sha1/firmware.h"
#include "utils/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ostringstream shown;
  const bool found = qv::upgrader::utils::sha1::VersionTextNames19xxRelease(text, shown);

  // The model: lines up to the first empty one, each shown, stopping at the
  // first that is in the branch starting at 1.9.5.0.
  std::string expectedShown;
  bool expectedFound = false;
  for (const std::string& line : qv::fuzz::SplitLines(text).lines) {
    if (line.empty()) break;
    expectedShown += "Line: " + line + "\n";
    bool inBranch = false;
    if (qv::upgrader::utils::IsUpgradeInMajorBranch(line, "1.9.5.0", inBranch) && inBranch) {
      expectedFound = true;
      break;
    }
  }
  QV_FUZZ_CHECK(found == expectedFound);
  QV_FUZZ_CHECK(shown.str() == expectedShown);
  return 0;
}
