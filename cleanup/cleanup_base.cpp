#include "cleanup/cleanup_base.h"

#include <unistd.h>

#include "utils/file_helpers.h"

namespace qv::upgrader::cleanup {

CleanupBase::CleanupBase(uint32_t requiredBytes) : requiredFreeSpace_(requiredBytes) {}

CleanupBase::~CleanupBase() = default;

bool CleanupBase::CalculateFreespace() {
  ::sync();
  // MountFreeSpace saturates at 0xFFFFFFFF instead of wrapping, and leaves the
  // figure alone when statvfs fails, so a failed measurement keeps the last one.
  return qv::upgrader::utils::MountFreeSpace("/", freeSpace_);
}

bool CleanupBase::RequireCleanup(bool& needed) {
  if (!CalculateFreespace()) return false;
  needed = !EnoughFreeSpace();
  return true;
}

}  // namespace qv::upgrader::cleanup
