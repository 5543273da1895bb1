#pragma once
// Free-space accounting shared by every device family's clean-up. The run
// sequence builds one clean-up object with the space the upgrade needs, asks
// RequireCleanup, and calls PerformCleanup only when space is short.
#include <cstdint>

namespace qv::upgrader::cleanup {

class CleanupBase {
 public:
  // Stores the required amount; free space reads 0 until the first
  // successful measurement. Measures nothing.
  explicit CleanupBase(uint32_t requiredBytes);
  virtual ~CleanupBase();

  CleanupBase(const CleanupBase&) = delete;
  CleanupBase& operator=(const CleanupBase&) = delete;

  // Measures free space on "/". Returns false when the measurement failed;
  // `needed` is then untouched. Otherwise returns true with `needed` set to
  // true exactly when free space is below the required amount.
  [[nodiscard]] virtual bool RequireCleanup(bool& needed);

  // Frees space on "/" in stages, measuring as it goes. Sets `enough` to true
  // when it ended with enough free space and otherwise leaves it untouched
  // (callers set it to false first). Returns false only when the clean-up
  // itself failed. FreeSpace() then holds the last measurement made.
  [[nodiscard]] virtual bool PerformCleanup(bool& enough) = 0;

  // Bytes available to unprivileged processes on "/" at the last successful
  // measurement (0 before the first). 4 GiB or more reads as 0xFFFFFFFF, so a
  // large flash compares as more than every limit instead of wrapping.
  uint32_t FreeSpace() const { return freeSpace_; }
  uint32_t FreeSpaceRequired() const { return requiredFreeSpace_; }
  // Free space >= required; equality counts as enough. No new measurement.
  bool EnoughFreeSpace() const { return freeSpace_ >= requiredFreeSpace_; }

 protected:
  // sync(), then measures "/" into the free-space figure. Returns false when
  // the measurement failed; the previous figure then stays in force.
  bool CalculateFreespace();

 private:
  uint32_t freeSpace_ = 0;
  uint32_t requiredFreeSpace_;
};

}  // namespace qv::upgrader::cleanup
