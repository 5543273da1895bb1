// upgrader: one firmware upgrade run, from capturing the upgrade log to the
// watchdog hand-over that resets the device.
//
//   upgrader WATCHDOG-COMMAND LED-FLASHER-COMMAND
//
// Every path through the run ends in SyncAndReboot; nothing returns control to
// a running system. Everything the run reports goes to the upgrade log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup/cleanup_k7xxx.h"
#include "upgrade_file/upgrade_file.h"
#include "upgrader/package_trust.h"
#include "upgrader/reboot.h"
#include "upgrader/rtc.h"
#include "upgrader/services.h"
#include "utils/file_helpers.h"
#include "utils/filesystem/compression.h"
#include "utils/filesystem/file_copy.h"
#include "utils/log_text.h"
#include "utils/owner.h"
#include "utils/sha1/firmware.h"
#include "utils/shell.h"
#include "utils/tmp_paths.h"
#include "utils/tree_removal.h"
#include "utils/trusted_dirs.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace {

using qv::upgrader::utils::ClearTmpPath;
using qv::upgrader::utils::LogToUpgradeLog;
using qv::upgrader::utils::UniqueDir;
using qv::upgrader::utils::UniqueFd;
namespace utils = qv::upgrader::utils;

constexpr const char* kUpgradeStartedMarker = "/etc/upgrade_started";

// Space the extraction and installation need on the root file system; below
// it the validator and database are stored compressed.
constexpr uint32_t kRequiredFreeSpace = 157286400;  // 150 MiB
// A clean-up that could not reach the requirement must at least reach this.
constexpr uint32_t kMinimumFreeSpace = 52428800;  // 50 MiB
// A package is never this small: anything up to 20 MiB is some other file
// whose name happens to begin with "ud".
constexpr off_t kMinimumPackageSize = 20971520;

// Where the validator and its database are extracted: in RAM on a 1.8.8.9
// origin, on the flash otherwise. The names are those of the paths in their
// directory.
struct ExtractionPlace {
  const char* directory;
  const char* validator;
  const char* database;
  const char* validatorName;
  const char* databaseName;
};
constexpr ExtractionPlace kPlace1889 = {"/tmp", qv::upgrader::utils::kTmpValidatorPath,
                                        qv::upgrader::utils::kTmpDatabasePath, "fs-validator",
                                        "filesystem.db"};
constexpr ExtractionPlace kPlace19xx = {"/home/tmp", "/home/tmp/fs-validator",
                                        "/home/tmp/filesystem.db", "fs-validator", "filesystem.db"};

// Commands run through the shell; apart from the validator's, their status
// is not examined: a daemon that is not running or a file that is already
// gone must not change the course of the run.
using qv::upgrader::utils::RunShellCommandIgnoringStatus;

// Every exit puts the log back: the kept log is append-only for the run.
// It gains what the run appended to its working copy and keeps every byte
// it held, whatever /tmp held or lacked; only the clean-up's cut of an
// oversized log replaces it, with a copy that never leaves it shorter than
// it was (DuplicateFile). Callers remove their own partial files first, so
// the put-back has the room they took. "Unable to move upgrade_log back to
// /var/log/" is recorded there when the run's records could not be added.
void PutLogBack() {
  static_cast<void>(
      qv::upgrader::utils::PutUpgradeLogBack([](int working, const std::string& kept) {
        return qv::upgrader::utils::filesystem::DuplicateFile(working, kept);
      }));
}

// A reset during an extraction leaves its partial files behind. Removed
// before the free space is measured, so that they never count against the
// next upgrade. Anything else another user put at the names (a directory,
// a tree of any depth) goes too, so that it cannot block the extraction.
// Only inside the real directories: the walk down to them follows no link,
// and what is removed lies inside the directory reached, whoever owns it.
void RemoveExtractionLeftovers() {
  for (const ExtractionPlace* place : {&kPlace1889, &kPlace19xx}) {
    UniqueFd directory;
    struct stat status {};
    std::string reason;
    if (!utils::OpenDirectory(place->directory, /*trusted=*/false, directory, status, reason)) {
      continue;
    }
    static_cast<void>(utils::RemoveTreeAt(directory.Get(), place->validatorName));
    static_cast<void>(utils::RemoveTreeAt(directory.Get(), place->databaseName));
  }
}

// The 1.9 layout extracts the validator into "/home/tmp", made writable for
// everyone, and runs it as root. Whoever owns that directory or one above
// it, or may rename files in it, could put a program of their own in the
// validator's place between extraction and run. So "/home" must be trusted
// (utils/trusted_dirs.h), and a "/home/tmp" left by an earlier run or
// planted by someone else is taken over: a link or file at the name is
// replaced by a new directory, the directory becomes the run's own, and if
// others may write to it, it gets the sticky bit, as /tmp has: it stays
// writable for everyone, but no one else can remove or rename the run's
// files. True with `directory` holding it once it is trusted; false with
// `reason` naming the directory that is not.
bool MakeExtractionDirectory(UniqueFd& directory, std::string& reason) {
  UniqueFd home;
  struct stat status {};
  if (!utils::OpenDirectory("/home", /*trusted=*/true, home, status, reason)) return false;
  static_cast<void>(::mkdirat(home.Get(), "tmp", 0777));
  if (::fstatat(home.Get(), "tmp", &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
    static_cast<void>(::unlinkat(home.Get(), "tmp", 0));
    static_cast<void>(::mkdirat(home.Get(), "tmp", 0777));
  }
  UniqueFd made(::openat(home.Get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made && ::fstat(made.Get(), &status) == 0) {
    if (status.st_uid != ::geteuid()) {
      static_cast<void>(::fchown(made.Get(), ::geteuid(), static_cast<gid_t>(-1)));
      // The mode is read again once the directory is the run's own: until
      // then its owner could still change it.
      static_cast<void>(::fstat(made.Get(), &status));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      static_cast<void>(::fchmod(made.Get(), (status.st_mode & 07777) | S_ISVTX));
    }
  }
  // The check itself, on the path as a whole: with "/home" trusted, the
  // name can no longer be swapped by anyone but root.
  return utils::OpenDirectory(kPlace19xx.directory, /*trusted=*/true, directory, status, reason);
}

// The package that FindUpgradeFile chose: its path as the reader and the
// records name it, and its entry in the directory searched, as examined.
struct FoundPackage {
  std::string path;
  int directoryFd = -1;
  std::string name;
  struct stat status {};
};

}  // namespace

// Looks in `directory` (which ends in "/"), open as `directoryFd`, for the
// first entry, in directory order, whose name begins with "ud" and which is
// a regular file larger than 20 MiB; a link is not followed. With
// `rootsOnly` (/tmp, where anyone may put a file) only root's own file with
// no second link counts: another user's, chosen before root's, would be
// installed in its place. Returns true with `found` set: the path is
// `directory` + "/" + the name (the double slash is harmless), kept whole,
// since a shortened path could name a different file than the entry that
// was examined. Returns false, `found` unchanged, when the directory cannot
// be read or no entry qualifies.
static bool FindUpgradeFile(int directoryFd, const std::string& directory, bool rootsOnly,
                            FoundPackage& found) {
  UniqueDir dir = utils::OpenDirectoryStream(directoryFd);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strncmp(entry->d_name, "ud", 2) != 0) continue;
    struct stat status {};
    if (::fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_size <= kMinimumPackageSize) continue;
    if (rootsOnly && (status.st_uid != 0 || status.st_nlink != 1)) continue;
    found.path = directory + "/" + entry->d_name;
    found.directoryFd = directoryFd;
    found.name = entry->d_name;
    found.status = status;
    return true;
  }
  return false;
}

int main(int argc, char** argv) {
  namespace utils = qv::upgrader::utils;
  namespace filesystem = qv::upgrader::utils::filesystem;

  // The run in the order of its steps (1 to 22) and failure exits (1 to 6);
  // the comments below number each where the code takes it.

  // Step 1: bring the kept log to its working path. It is copied, not
  // moved: /tmp is RAM, and a device that resets before the run puts the log
  // back would otherwise lose every earlier record. The copy is a new file
  // of the run's own, held open for the whole run and never opened by name
  // again: nothing another user puts at the name later is written, copied or
  // kept.
  utils::BeginUpgradeLog();
  // Step 2.
  LogToUpgradeLog("Upg: V0.0.1: Beginning upgrade");

  // Step 3, exit 1: a usage failure.
  if (argc < 3) {
    // The program path exactly as it was given (none at all from a bare exec).
    const std::string program = argc > 0 ? argv[0] : "";
    LogToUpgradeLog(program + ": Both watchdog and led flasher are required");
    PutLogBack();
    // Nothing was started or parked yet.
    return SyncAndReboot("", "", 0);
  }
  const std::string watchdog = argv[1];
  const std::string ledFlasher = argv[2];

  // Step 4: mark the upgrade as started. Until a successful installation
  // removes it, the marker tells the next start of the device that an upgrade
  // was interrupted or failed.
  RunShellCommandIgnoringStatus(std::string("touch ") + kUpgradeStartedMarker);
  utils::HoldServiceManager();                    // step 5
  static_cast<void>(DisableAutoStartBinaries());  // step 6

  // Exits 2 to 6: the parked binaries go back; the held service manager (and
  // any daemon already killed) stays so until the reset.
  auto failWith = [&](const std::string& record) {
    LogToUpgradeLog(record);
    static_cast<void>(EnableAutoStartBinaries());
    PutLogBack();
    return SyncAndReboot(watchdog, ledFlasher, 0);
  };

  // Step 7, exit 2: confirm the origin release. The 1.9 check runs only when
  // the 1.8.8.9 check could be carried out.
  bool isRelease1889 = false;
  bool isRelease19xx = false;
  const bool identified = utils::sha1::ValidateVEKV1889Version(isRelease1889) &&
                          utils::sha1::ValidateVEKV19xxVersion(isRelease19xx);
  if (!identified || (!isRelease1889 && !isRelease19xx)) {
    const char* record = "Upgrade Error: Modem is not running valid origin version";
    utils::SystemLog(LOG_ERR, "%s", record);
    return failWith(record);
  }

  utils::StopServices();                                // step 8
  utils::PurgeStaleUpgradeFiles();                      // step 9
  utils::StartCompanionPrograms(watchdog, ledFlasher);  // step 10
  utils::ClearRtcOscillatorStopFlag();                  // step 11
  // Before step 12 measures the free space.
  RemoveExtractionLeftovers();

  // Step 12, exits 3 and 4: ensure space, if need be with the clean-up's
  // stages 0 to 5 (cleanup/cleanup_k7xxx.cpp).
  qv::upgrader::cleanup::CleanupK7XXX cleanup(kRequiredFreeSpace);
  bool needed = false;
  if (!cleanup.RequireCleanup(needed) || !needed) {
    LogToUpgradeLog("No cleanup run as already enough space");
    LogToUpgradeLog("Free space: " + std::to_string(cleanup.FreeSpace()));
    LogToUpgradeLog("Required Free space: " + std::to_string(cleanup.FreeSpaceRequired()));
  } else {
    LogToUpgradeLog("Running cleanup to allow for upgrade");
    bool enough = false;
    if (!cleanup.PerformCleanup(enough)) return failWith("Failed during OS cleanup");
    if (!enough && cleanup.FreeSpace() < kMinimumFreeSpace) {
      return failWith("Unable to sufficiently cleanup the OS");
    }
  }

  // Step 13, exit 5: find the package. Only a RAM disk that root mounted is
  // one; anything else at its name is treated as absent. Both directories
  // are held from here on, so what the run removes and unmounts later is
  // what it searched.
  FoundPackage found;
  UniqueFd ramdisk;
  struct stat ramdiskStatus {};
  if (!utils::OpenRamdisk(ramdisk, ramdiskStatus)) ramdisk.Reset();
  UniqueFd tmp;
  if (!ramdisk || !FindUpgradeFile(ramdisk.Get(), "/tmp/ramdisk/", false, found)) {
    LogToUpgradeLog("Unable to locate upgrade file in ramdisk");
    struct stat tmpStatus {};
    std::string reason;
    if (!utils::OpenDirectory("/tmp", /*trusted=*/true, tmp, tmpStatus, reason) ||
        !FindUpgradeFile(tmp.Get(), "/tmp/", true, found)) {
      return failWith("Unable to locate upgrade file");
    }
  }
  const std::string& packagePath = found.path;

  // Step 14, exit 6: verify the package (and, where the device holds a
  // trust file, its signature and release: upgrader/package_trust.h).
  qv::upgradeFile::UpgradeFile package(packagePath);
  const bool signatureRequired = utils::SignaturesRequired();
  if (signatureRequired) package.EnableStrongDigests();
  if (!package.ParseFile()) return failWith("Unable to parse file: " + package.ErrorMessage());
  if (signatureRequired) {
    std::string signer;
    std::string reason;
    if (!utils::CheckSignedPackage(package, signer, reason)) {
      return failWith("Unable to verify package signature: " + reason);
    }
    LogToUpgradeLog("Package signature verified: " + signer);
  }

  // Step 15: choose the extraction place.
  // The directory is held from here on and the extraction works inside it:
  // one that is not trusted takes the extraction-failure path, with the
  // reason naming the directory.
  const ExtractionPlace& place = isRelease1889 ? kPlace1889 : kPlace19xx;
  const std::string validatorPath = place.validator;
  const std::string databasePath = place.database;
  UniqueFd extractionDir;
  std::string untrustedPlace;
  if (isRelease1889) {
    static_cast<void>(filesystem::EnableCompressionFlag("/tmp"));
    struct stat status {};
    static_cast<void>(utils::OpenDirectory(place.directory, /*trusted=*/true, extractionDir, status,
                                           untrustedPlace));
  } else if (MakeExtractionDirectory(extractionDir, untrustedPlace)) {  // may exist already
    static_cast<void>(filesystem::EnableCompressionFlag("/home/tmp"));
  }

  // Step 16: the compression for the extraction. Short of the full
  // requirement, the extracted files are stored compressed.
  bool compressed = false;
  if (cleanup.FreeSpace() < kRequiredFreeSpace) {
    RunShellCommandIgnoringStatus("mount -o remount,compr=zlib /");
    LogToUpgradeLog("Remounted FS as zlib compression");
    compressed = true;
  } else {
    RunShellCommandIgnoringStatus("mount -o remount,compr=none /");
    LogToUpgradeLog("Remounted FS as non compression");
  }

  // Step 17: extract the validator and its database, then run the validator.
  // Whatever stands at the names goes first, a directory tree included
  // (another user's "mkdir" there would otherwise fail every upgrade).
  auto extract = [&](unsigned int index, const char* name, const std::string& path) {
    static_cast<void>(utils::RemoveTreeAt(extractionDir.Get(), name));
    return package.ExtractFileAt(index, extractionDir.Get(), name, path);
  };
  if (extractionDir && extract(3, place.validatorName, validatorPath) &&
      extract(4, place.databaseName, databasePath)) {
    // Step 17.1. The package is no longer needed and the RAM it occupies
    // is: the reader lets go of it so the RAM disk can be unmounted. Only
    // the entry examined is removed, and only the RAM disk searched is
    // unmounted (it is let go of first, or it would be busy).
    package.Close();
    struct stat now {};
    if (::fstatat(found.directoryFd, found.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == found.status.st_dev && now.st_ino == found.status.st_ino) {
      static_cast<void>(::unlinkat(found.directoryFd, found.name.c_str(), 0));
    }
    ::sync();
    const bool unmount = ramdisk && utils::StillNames(utils::kRamdiskPath, ramdiskStatus);
    ramdisk.Reset();
    if (unmount) RunShellCommandIgnoringStatus("umount /tmp/ramdisk/");
    ::sync();
    // Step 17.2: the installed system runs with compression, whatever the
    // extraction used.
    if (!compressed) {
      RunShellCommandIgnoringStatus("mount -o remount,compr=zlib /");
      LogToUpgradeLog("Remounted FS as zlib compression");
    }
    // Step 17.3: the validator performs the installation; only its exit
    // status 0 counts as success (a signal or a shell that could not start
    // does not).
    const int status = utils::RunShellCommand(validatorPath + " " + databasePath);
    // Step 17.4.
    static_cast<void>(::unlinkat(extractionDir.Get(), place.validatorName, 0));
    static_cast<void>(::unlinkat(extractionDir.Get(), place.databaseName, 0));
    ::sync();
    // Step 17.5.
    if (utils::CommandSucceeded(status)) {
      LogToUpgradeLog("Successful firmware upgrade\n");
      static_cast<void>(::unlink(kUpgradeStartedMarker));
    } else {
      LogToUpgradeLog("Unsuccessful firmware upgrade\n");
    }
  } else {
    LogToUpgradeLog("Unable to extract files: " +
                    (extractionDir ? package.ErrorMessage() : untrustedPlace));
    // What was written of them (a full flash stops an extraction midway)
    // is of no use, and the log needs the room to be put back.
    if (extractionDir) {
      static_cast<void>(::unlinkat(extractionDir.Get(), place.validatorName, 0));
      static_cast<void>(::unlinkat(extractionDir.Get(), place.databaseName, 0));
    }
    ::sync();
  }

  // Step 18: the service configuration for the installed system.
  if (isRelease1889) {
    static_cast<void>(::unlink("/etc/systemd/system/default.target"));
    static_cast<void>(::unlink("/etc/systemd/system/getty.target.wants/user@example.com"));
    static_cast<void>(::symlink("/dev/null", "/etc/systemd/system/user@example.com"));
  } else {
    RunShellCommandIgnoringStatus("systemctl preset-all");
    RunShellCommandIgnoringStatus("systemctl mask user@example.com");
  }

  PutLogBack();                                   // steps 19 and 20
  static_cast<void>(EnableAutoStartBinaries());   // step 21
  return SyncAndReboot(watchdog, ledFlasher, 1);  // step 22
}
