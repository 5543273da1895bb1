#pragma once
// Every fixed name outside /tmp that the upgrade run itself uses: the
// marker, the kept log, the 1.9 extraction directory and the service
// configuration it adjusts (the names under /tmp are in utils/tmp_paths.h).
// The command texts that name one of these are built from it, so a path is
// written once. A path made of a directory and a name is checked against
// both at compile time.
#include "utils/tmp_paths.h"

namespace qv::upgrader::utils {

// Present from the start of a run until a validator succeeds: the next start
// of the device tells by it that an upgrade was interrupted or failed.
inline constexpr const char* kUpgradeStartedMarkerPath = "/etc/upgrade_started";

// The log kept between runs (its working copy is kUpgradeLogPath).
inline constexpr const char* kKeptUpgradeLogPath = "/var/log/upgrade_log";
// Where a copy over the kept log is written before it is renamed there
// (DuplicateFile's name beside its destination). One cut short by a reset
// is removed at the next put-back, so it never takes room for long.
inline constexpr const char* kKeptUpgradeLogCopyPath = "/var/log/upgrade_log.copy";

// The names of the validator and its database in their extraction
// directory: /tmp on a 1.8.8.9 origin, /home/tmp otherwise.
inline constexpr const char* kValidatorName = "fs-validator";
inline constexpr const char* kDatabaseName = "filesystem.db";
static_assert(PathJoins(kTmpValidatorPath, kTmpPath, kValidatorName), "one validator name");
static_assert(PathJoins(kTmpDatabasePath, kTmpPath, kDatabaseName), "one database name");

// The 1.9 extraction directory, made as kHomeTmpName inside kHomePath.
inline constexpr const char* kHomePath = "/home";
inline constexpr const char* kHomeTmpName = "tmp";
inline constexpr const char* kHomeTmpPath = "/home/tmp";
static_assert(PathJoins(kHomeTmpPath, kHomePath, kHomeTmpName), "one extraction directory");

// The service configuration after a run from the 1.8.8.9 release: the
// default target and the console's login unit go, and the unit is masked by
// a link to kMaskTarget. On a 1.9 origin systemctl masks it by its name.
inline constexpr const char* kSystemdUnitsPath = "/etc/systemd/system";
inline constexpr const char* kGettyWantsPath = "/etc/systemd/system/getty.target.wants";
inline constexpr const char* kConsoleUnitName = "user@example.com";
inline constexpr const char* kDefaultTargetPath = "/etc/systemd/system/default.target";
inline constexpr const char* kConsoleUnitWantsPath =
    "/etc/systemd/system/getty.target.wants/user@example.com";
inline constexpr const char* kConsoleUnitPath = "/etc/systemd/system/user@example.com";
inline constexpr const char* kMaskTarget = "/dev/null";
static_assert(PathJoins(kDefaultTargetPath, kSystemdUnitsPath, "default.target"),
              "one unit directory");
static_assert(PathJoins(kGettyWantsPath, kSystemdUnitsPath, "getty.target.wants"),
              "one unit directory");
static_assert(PathJoins(kConsoleUnitWantsPath, kGettyWantsPath, kConsoleUnitName),
              "one console unit");
static_assert(PathJoins(kConsoleUnitPath, kSystemdUnitsPath, kConsoleUnitName), "one console unit");

}  // namespace qv::upgrader::utils
