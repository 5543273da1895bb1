#pragma once
// Removal of the programs, libraries, data files and directories that the
// 1.8 release line installed and a 1.9 installation no longer uses.
#include <cstddef>

namespace qv::upgrader::utils {

// Logs "Removing unused 1.8 files", unlinks every path of the file list in
// order, logs "Removing unused 1.8 dirs", then runs every "rm -rf DIR"
// command of the directory list through the shell, in order. Results are not
// examined: a missing path, a directory on the file list or a failed command
// is passed over. A link on the file list is removed as a link. Always true.
bool Post1_9UpgradeCleanup();

// The two fixed lists, in removal order.
struct Release18RemovalList {
  const char* const* entries;
  size_t count;
};
Release18RemovalList Release18Files();
Release18RemovalList Release18DirectoryCommands();

}  // namespace qv::upgrader::utils
