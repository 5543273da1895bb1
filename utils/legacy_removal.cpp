#include "utils/legacy_removal.h"

#include <unistd.h>

#include "utils/shell.h"
#include "utils/upgrade_log.h"

namespace qv::upgrader::utils {

bool Post1_9UpgradeCleanup() {
  LogToUpgradeLog("Removing unused 1.8 files");
  const Release18RemovalList files = Release18Files();
  for (size_t i = 0; i < files.count; ++i) {
    // No existence test first: unlink() failing on a missing path or a
    // directory is the expected, silent case.
    ::unlink(files.entries[i]);
  }

  LogToUpgradeLog("Removing unused 1.8 dirs");
  const Release18RemovalList commands = Release18DirectoryCommands();
  for (size_t i = 0; i < commands.count; ++i) {
    // A directory that is not there is not an error here.
    RunShellCommandIgnoringStatus(commands.entries[i]);
  }
  return true;
}

}  // namespace qv::upgrader::utils
