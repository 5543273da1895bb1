#pragma once
// Bringing the router's services to rest before the upgrade touches the flash,
// and keeping three daemons from being restarted meanwhile.
//
// Every command goes through system() and its status is never examined: a
// daemon that is not running, or a marker directory that does not exist, is
// normal on some units and must not change the course of the upgrade.
#include <ctime>
#include <string>

// Parks /sbin/qv_monitor, /usr/sbin/qvsshd and /sbin/nvlogger, in that
// order, by renaming each to its name with ".disabled" appended, so the
// system cannot restart them while the flash is rewritten. Returns false at
// the first rename that fails; the binaries after it then stay where they
// are and those already parked stay parked.
bool DisableAutoStartBinaries();

// Puts the three binaries back, in the same order. A binary that exists
// keeps its place and its stale parked copy is unlinked; a missing one is
// renamed back from its parked name, but only while every earlier rename
// back succeeded. Returns false when a rename back failed.
bool EnableAutoStartBinaries();

namespace qv::upgrader::utils {

// Creates the two start-up wait markers (/tmp/ramdisk/vek-wait-during-startup,
// then /tmp/vek-wait-during-startup), each followed by a one-second pause and
// a file-system flush so the start-up scripts see it, then interrupts the
// service manager ("pkill -SIGINT service-manager"). Whatever another user
// put at a marker's name goes first (ClearTmpPath); a link is never followed.
// The first marker is made only on the RAM disk that root mounted
// (OpenRamdisk); without one there is no RAM disk to mark.
void HoldServiceManager();

// Kills the remaining daemons with SIGKILL, one "pkill -9 NAME" command each,
// in a fixed order.
void StopServices();

// Removes every entry directly in /tmp/ whose name begins with "ud", except
// packages named "ud" followed by a seconds-since-1970 stamp whose thousands
// (stamp / 1000) lie within one of the present's. Uses the current time.
// A directory goes with everything in it (RemoveTreeAt): no link is
// followed and nothing outside /tmp, nor on another file system mounted
// there, is removed. Any name is taken as it is; no shell sees it.
void PurgeStaleUpgradeFiles();

// The same purge as if the clock read `now`.
void PurgeStaleUpgradeFiles(std::time_t now);

// Starts the watchdog program and then the LED flasher in the background
// (each command text followed by " &") and returns at once; the watchdog
// hand-over finds them again by these same texts.
void StartCompanionPrograms(const std::string& watchdog, const std::string& ledFlasher);

}  // namespace qv::upgrader::utils
