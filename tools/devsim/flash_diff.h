#pragma once
// What a run changed on the flash: the overlay's upper layer after the run
// compared with the tree the device booted from, path by path and, for a
// path on both sides, attribute by attribute.
#include <string>
#include <vector>

namespace qv::devsim {

// One changed path, itemised as rsync -ani prints it: an 11-character code
// YXcstpog.az, where Y is '>' for a file whose content changed or is new, 'c'
// for a new or changed directory, link or special file, '.' for a path whose
// attributes alone changed and '*' for "*deleting"; X the type (f, d, L, D,
// S); then c content (or link target), s size, t modification time, p
// permissions, o owner, g group, and z the compression attribute (chattr +c),
// each '.' when unchanged and '+' throughout for a new path.
struct FlashItem {
  std::string code;
  std::string path;
  std::string target;  // a link's target after the run
};

struct FlashChanges {
  // Paths (directories too) that are new, whose content, link target or
  // type changed, and that are gone.
  std::vector<std::string> added, changed, removed;
  std::vector<FlashItem> items;  // every change, in path order
  // Unified diffs of changed text files (when asked for), in path order.
  std::vector<std::string> diffs;
};

// Compares `upper` (the flash's upper layer after the run; whiteouts mark
// removals) with `image` (the tree below it at boot). With `textDiffs`, also
// runs diff -u on each changed text file.
FlashChanges CompareFlash(const std::string& image, const std::string& upper, bool textDiffs);

// The line of `item` as the summary prints it ("CODE PATH[ -> TARGET]").
std::string FlashItemLine(const FlashItem& item);

}  // namespace qv::devsim
