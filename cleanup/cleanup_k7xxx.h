#pragma once
// Staged clean-up for the K7 device family: gives up content of the root file
// system in order of increasing cost (oversized logs, unused static files,
// other kernels' modules, old log archives, extra programs and superseded
// libraries, current logs) and stops as soon as there is enough space.
#include <cstdint>

#include "cleanup/cleanup_base.h"

namespace qv::upgrader::cleanup {

class CleanupK7XXX : public CleanupBase {
 public:
  explicit CleanupK7XXX(uint32_t requiredBytes) : CleanupBase(requiredBytes) {}

  // Runs the stages in order, logging progress to the upgrade log. Always
  // returns true. Sets `enough` to true (and syncs) when a stage ends with
  // enough space; when every stage ran without reaching it, `enough` is left
  // untouched.
  [[nodiscard]] bool PerformCleanup(bool& enough) override;

 private:
  // Stage 3: removes log archives one at a time, oldest family first,
  // measuring after each removal, until there is enough space or none is left.
  void ClearLogArchives();
};

}  // namespace qv::upgrader::cleanup
