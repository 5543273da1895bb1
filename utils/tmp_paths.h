#pragma once
// Every fixed name that the driver uses in /tmp, and the one guard that runs
// before the driver opens, creates, moves or hands to a shell command any of
// them.
//
// /tmp is writable by every user, so whatever sits at one of these names may
// have been put there by someone else: a symbolic link would make a command
// run as root write where it points, a FIFO would hold the run, and a file of
// another user lets that user read or rewrite what the driver keeps in it.
// The guard removes all of that (a link itself, never what it points to).
// What the driver created itself stays the driver's: the sticky bit of /tmp
// keeps other users from removing or renaming it.
#include <sys/types.h>

namespace qv::upgrader::utils {

// True when `path` is `directory`, one slash and `name`: the tables below
// check at compile time that a path inside a directory of theirs is spelt
// as that directory and the name.
constexpr bool PathJoins(const char* path, const char* directory, const char* name) {
  while (*directory != '\0') {
    if (*path++ != *directory++) return false;
  }
  if (*path++ != '/') return false;
  while (*name != '\0') {
    if (*path++ != *name++) return false;
  }
  return *path == '\0';
}

// /tmp itself: searched for a package after the RAM disk, and the 1.8.8.9
// extraction directory.
inline constexpr const char* kTmpPath = "/tmp";
// The working copy of the upgrade log.
inline constexpr const char* kUpgradeLogPath = "/tmp/upgrade_log";
// The clean-up's shortened copy of it, renamed over it.
inline constexpr const char* kTrimmedUpgradeLogPath = "/tmp/upgrade_log.tmp";
// Where the run's start copies the kept log before renaming the copy to the
// working path. Whatever bears the name is removed first and the copy is
// created exclusively, without following links.
inline constexpr const char* kUpgradeLogCopyPath = "/tmp/upgrade_log.copy";
// Where the RAM disk that carries the package is mounted.
inline constexpr const char* kRamdiskPath = "/tmp/ramdisk";
// The start-up wait markers.
inline constexpr const char* kRamdiskWaitMarkerPath = "/tmp/ramdisk/vek-wait-during-startup";
inline constexpr const char* kTmpWaitMarkerPath = "/tmp/vek-wait-during-startup";
static_assert(PathJoins(kRamdiskPath, kTmpPath, "ramdisk"), "the RAM disk is in /tmp");
inline constexpr const char* kWaitMarkerName = "vek-wait-during-startup";
static_assert(PathJoins(kRamdiskWaitMarkerPath, kRamdiskPath, kWaitMarkerName) &&
                  PathJoins(kTmpWaitMarkerPath, kTmpPath, kWaitMarkerName),
              "one marker name");
// Validator and database of an upgrade from the 1.8.8.9 release. The run
// clears them before it measures free space; the package reader removes
// whatever is at its destination and creates the file exclusively, without
// following links.
inline constexpr const char* kTmpValidatorPath = "/tmp/fs-validator";
inline constexpr const char* kTmpDatabasePath = "/tmp/filesystem.db";
// The buffer files that the flash buffer writes hand to the tools.
inline constexpr const char* kNorBufferPath = "/tmp/norBuffer";
inline constexpr const char* kNandBufferPath = "/tmp/nandBuffer";
// The partition checks' copies of a partition stretch.
inline constexpr const char* kNorValidationPath = "/tmp/tmpNORFile";
inline constexpr const char* kNandValidationPath = "/tmp/tmpNANDFile";
inline constexpr const char* kNandValidationCutPath = "/tmp/tmpNANDFile.concat";

enum class TmpEntry {
  // A file of the driver's: only a regular file that the driver's user owns,
  // with no second link, stays.
  kFile,
  // A mount point: any directory stays (whoever owns the mounted file
  // system's root); anything else goes.
  kMountPoint,
};

struct FixedTmpPath {
  const char* path;
  TmpEntry entry;
};

// The table of every fixed name under /tmp.
inline constexpr FixedTmpPath kFixedTmpPaths[] = {
    {kUpgradeLogPath, TmpEntry::kFile},        {kTrimmedUpgradeLogPath, TmpEntry::kFile},
    {kUpgradeLogCopyPath, TmpEntry::kFile},    {kRamdiskPath, TmpEntry::kMountPoint},
    {kRamdiskWaitMarkerPath, TmpEntry::kFile}, {kTmpWaitMarkerPath, TmpEntry::kFile},
    {kTmpValidatorPath, TmpEntry::kFile},      {kTmpDatabasePath, TmpEntry::kFile},
    {kNorBufferPath, TmpEntry::kFile},         {kNandBufferPath, TmpEntry::kFile},
    {kNorValidationPath, TmpEntry::kFile},     {kNandValidationPath, TmpEntry::kFile},
    {kNandValidationCutPath, TmpEntry::kFile},
};

// Removes whatever is at `path` that the driver may not use, as its entry
// in the table says (a name not in the table counts as a file); a directory
// goes with everything in it, without following a link or leaving its file
// system. With `createMode` other than 0 and nothing left at the name, an
// empty file is then created there exclusively with that mode (the umask
// applies), so a command that writes to the name writes into the driver's
// own file and no one can slip a link in between.
//
// True when the name is safe to use: it holds the driver's own file, or
// nothing (with `createMode` 0, or when its directory does not exist). False
// when what is there could not be removed; the caller then leaves the name
// alone.
[[nodiscard]] bool ClearTmpPath(const char* path, mode_t createMode = 0);

}  // namespace qv::upgrader::utils
