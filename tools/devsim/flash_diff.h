#pragma once
// What a run changed on the flash: the overlay's upper layer after the run
// compared with the tree the device booted from.
#include <string>
#include <vector>

namespace qv::devsim {

struct FlashChanges {
  std::vector<std::string> added, changed, removed;
};

// Compares `upper` (the flash's upper layer after the run; whiteouts mark
// removals) with `image` (the tree below it at boot).
FlashChanges CompareFlash(const std::string& image, const std::string& upper);

}  // namespace qv::devsim
