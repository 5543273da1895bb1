// upgrader: one firmware upgrade run, from capturing the upgrade log to the
// watchdog hand-over that resets the device.
//
//   upgrader WATCHDOG-COMMAND LED-FLASHER-COMMAND
//
// main() owns the run and reads as its steps, each a function of the run
// below, in the order of the run. The steps and the failure exits are
// numbered as in the table of the run in upgrader(8) (upgrader/upgrader.8)
// and ARCHITECTURE.md; the comments here use those numbers. Every path
// through the run ends in SyncAndReboot; nothing returns control to a
// running system. Everything the run reports goes to the upgrade log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "cleanup/cleanup_k7xxx.h"
#include "upgrade_file/upgrade_file.h"
#include "upgrader/extraction_directory.h"
#include "upgrader/package_trust.h"
#include "upgrader/reboot.h"
#include "upgrader/rtc.h"
#include "upgrader/services.h"
#include "utils/filesystem/compression.h"
#include "utils/filesystem/file_copy.h"
#include "utils/log_text.h"
#include "utils/owner.h"
#include "utils/run_paths.h"
#include "utils/sha1/firmware.h"
#include "utils/shell.h"
#include "utils/tmp_paths.h"
#include "utils/tree_removal.h"
#include "utils/trusted_dirs.h"
#include "utils/unique_fd.h"
#include "utils/upgrade_log.h"

namespace {

namespace utils = qv::upgrader::utils;
using utils::LogToUpgradeLog;
using utils::UniqueDir;
using utils::UniqueFd;

// Space the extraction and installation need on the root file system; below
// it the validator and database are stored compressed.
constexpr uint32_t kRequiredFreeSpace = 157286400;  // 150 MiB
// A clean-up that could not reach the requirement must at least reach this.
constexpr uint32_t kMinimumFreeSpace = 52428800;  // 50 MiB
// A package is never this small: anything up to 20 MiB is some other file
// whose name happens to begin with "ud".
constexpr off_t kMinimumPackageSize = 20971520;

// Commands run through the shell; apart from the validator's, their status
// is not examined: a daemon that is not running or a file that is already
// gone must not change the course of the run.
using utils::RunShellCommandIgnoringStatus;

// Every exit puts the log back: the kept log is append-only for the run.
// It gains what the run appended to its working copy and keeps every byte
// it held, whatever /tmp held or lacked; only the clean-up's cut of an
// oversized log replaces it, with a copy that never leaves it shorter than
// it was (DuplicateFile). Callers remove their own partial files first, so
// the put-back has the room they took. "Unable to move upgrade_log back to
// /var/log/" is recorded there when the run's records could not be added.
void PutLogBack() {
  static_cast<void>(utils::PutUpgradeLogBack([](int working, const std::string& kept) {
    return utils::filesystem::DuplicateFile(working, kept);
  }));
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

namespace {

// Steps 1 and 2: bring the kept log to its working path. It is copied, not
// moved: /tmp is RAM, and a device that resets before the run puts the log
// back would otherwise lose every earlier record. The copy is a new file of
// the run's own, held open for the whole run and never opened by name
// again: nothing another user puts at the name later is written, copied or
// kept.
void StartUpgradeLog() {
  utils::BeginUpgradeLog();
  LogToUpgradeLog("Upg: V0.0.1: Beginning upgrade");
}

// Step 3, exit 1: a usage failure. `program` is the program path exactly as
// it was given (none at all from a bare exec). Nothing was started or
// parked yet.
int StopForMissingArguments(const std::string& program) {
  LogToUpgradeLog(program + ": Both watchdog and led flasher are required");
  PutLogBack();
  return SyncAndReboot("", "", 0);
}

// The run from step 4 on: the two companion programs' command texts and
// what one step hands to a later one. A step that can take a failure exit
// logs its record and returns false; main then stops the run with
// StopEarly.
class UpgradeRun {
 public:
  UpgradeRun(std::string watchdog, std::string ledFlasher)
      : watchdog_(std::move(watchdog)), ledFlasher_(std::move(ledFlasher)) {}

  // Steps 4 to 6: mark the upgrade as started, hold the service manager and
  // park the auto-start binaries. Until a successful installation removes
  // it, the marker tells the next start of the device that an upgrade was
  // interrupted or failed.
  void MarkStartedAndHoldServices() {
    RunShellCommandIgnoringStatus(std::string("touch ") + utils::kUpgradeStartedMarkerPath);
    utils::HoldServiceManager();
    static_cast<void>(DisableAutoStartBinaries());
  }

  // Step 7, exit 2: confirm the origin release. The 1.9 check runs only
  // when the 1.8.8.9 check could be carried out.
  bool ConfirmOriginRelease() {
    bool isRelease19xx = false;
    const bool identified = utils::sha1::ValidateVEKV1889Version(isRelease1889_) &&
                            utils::sha1::ValidateVEKV19xxVersion(isRelease19xx);
    if (identified && (isRelease1889_ || isRelease19xx)) return true;
    const char* record = "Upgrade Error: Modem is not running valid origin version";
    utils::SystemLog(LOG_ERR, "%s", record);
    LogToUpgradeLog(record);
    return false;
  }

  // Steps 8 to 11: stop the daemons, purge stale packages, start the two
  // companion programs in the background and repair the clock's flag.
  void QuiesceSystem() {
    utils::StopServices();
    utils::PurgeStaleUpgradeFiles();
    utils::StartCompanionPrograms(watchdog_, ledFlasher_);
    utils::ClearRtcOscillatorStopFlag();
  }

  // Step 12, exits 3 and 4: ensure space, if need be with the clean-up's
  // stages 0 to 5 (cleanup/cleanup_k7xxx.cpp). What an interrupted
  // extraction left goes first, so that it never counts against the space.
  bool EnsureFreeSpace() {
    utils::RemoveExtractionLeftovers();
    bool needed = false;
    if (!cleanup_.RequireCleanup(needed) || !needed) {
      LogToUpgradeLog("No cleanup run as already enough space");
      LogToUpgradeLog("Free space: " + std::to_string(cleanup_.FreeSpace()));
      LogToUpgradeLog("Required Free space: " + std::to_string(cleanup_.FreeSpaceRequired()));
      return true;
    }
    LogToUpgradeLog("Running cleanup to allow for upgrade");
    bool enough = false;
    if (!cleanup_.PerformCleanup(enough)) {
      LogToUpgradeLog("Failed during OS cleanup");
      return false;
    }
    if (!enough && cleanup_.FreeSpace() < kMinimumFreeSpace) {
      LogToUpgradeLog("Unable to sufficiently cleanup the OS");
      return false;
    }
    return true;
  }

  // Step 13, exit 5: find the package, in the RAM disk first. Only a RAM
  // disk that root mounted is one; anything else at its name is treated as
  // absent. Both directories are held from here on, so what the run removes
  // and unmounts later is what it searched.
  bool FindPackage() {
    if (!utils::OpenRamdisk(ramdisk_, ramdiskStatus_)) ramdisk_.Reset();
    const std::string ramdiskDirectory = std::string(utils::kRamdiskPath) + "/";
    if (ramdisk_ && FindUpgradeFile(ramdisk_.Get(), ramdiskDirectory, false, found_)) return true;
    LogToUpgradeLog("Unable to locate upgrade file in ramdisk");
    struct stat tmpStatus {};
    std::string reason;
    const std::string tmpDirectory = std::string(utils::kTmpPath) + "/";
    if (utils::OpenDirectory(utils::kTmpPath, /*trusted=*/true, tmp_, tmpStatus, reason) &&
        FindUpgradeFile(tmp_.Get(), tmpDirectory, true, found_)) {
      return true;
    }
    LogToUpgradeLog("Unable to locate upgrade file");
    return false;
  }

  // Step 14, exit 6: verify the package (and, where the device holds a
  // trust file, its signature and release: upgrader/package_trust.h).
  bool VerifyPackage() {
    package_ = qv::upgradeFile::UpgradeFile(found_.path);
    const bool signatureRequired = utils::SignaturesRequired();
    if (signatureRequired) package_.EnableStrongDigests();
    if (!package_.ParseFile()) {
      LogToUpgradeLog("Unable to parse file: " + package_.ErrorMessage());
      return false;
    }
    if (!signatureRequired) return true;
    std::string signer;
    std::string reason;
    if (!utils::CheckSignedPackage(package_, signer, reason)) {
      LogToUpgradeLog("Unable to verify package signature: " + reason);
      return false;
    }
    LogToUpgradeLog("Package signature verified: " + signer);
    return true;
  }

  // Step 15: choose the extraction place (upgrader/extraction_directory.h).
  // The directory is held from here on and the extraction works inside it:
  // one that is not trusted takes the extraction-failure path of step 17,
  // with the reason naming the directory.
  void ChooseExtractionPlace() {
    const char* directory = isRelease1889_ ? utils::kTmpPath : utils::kHomeTmpPath;
    validatorPath_ = std::string(directory) + "/" + utils::kValidatorName;
    databasePath_ = std::string(directory) + "/" + utils::kDatabaseName;
    if (isRelease1889_) {
      static_cast<void>(utils::filesystem::EnableCompressionFlag(directory));
      struct stat status {};
      static_cast<void>(utils::OpenDirectory(directory, /*trusted=*/true, extractionDir_, status,
                                             untrustedPlace_));
    } else if (utils::TakeOverHomeTmp(extractionDir_, untrustedPlace_)) {
      static_cast<void>(utils::filesystem::EnableCompressionFlag(directory));
    }
  }

  // Step 16: the compression for the extraction. Short of the full
  // requirement, the extracted files are stored compressed.
  void ChooseCompression() {
    if (cleanup_.FreeSpace() < kRequiredFreeSpace) {
      RemountCompressed();
      compressed_ = true;
    } else {
      RunShellCommandIgnoringStatus("mount -o remount,compr=none /");
      LogToUpgradeLog("Remounted FS as non compression");
    }
  }

  // Step 17: extract the validator and its database, then let the
  // validator install. A failed extraction is no exit: the run goes on.
  void ExtractAndInstall() {
    if (!ExtractValidator()) {
      DiscardFailedExtraction();
      return;
    }
    ReleasePackage();
    if (!compressed_) RemountCompressed();
    RunValidator();
  }

  // Step 18: the service configuration for the installed system.
  void ConfigureServices() {
    if (isRelease1889_) {
      static_cast<void>(::unlink(utils::kDefaultTargetPath));
      static_cast<void>(::unlink(utils::kConsoleUnitWantsPath));
      static_cast<void>(::symlink(utils::kMaskTarget, utils::kConsoleUnitPath));
    } else {
      RunShellCommandIgnoringStatus("systemctl preset-all");
      RunShellCommandIgnoringStatus(std::string("systemctl mask ") + utils::kConsoleUnitName);
    }
  }

  // Steps 19 to 22: put the log back, restore the parked binaries and hand
  // over with 1.
  int Finish() {
    PutLogBack();
    static_cast<void>(EnableAutoStartBinaries());
    return SyncAndReboot(watchdog_, ledFlasher_, 1);
  }

  // Exits 2 to 6, after the step logged its record: the parked binaries go
  // back; the held service manager (and any daemon already killed) stays so
  // until the reset.
  int StopEarly() {
    static_cast<void>(EnableAutoStartBinaries());
    PutLogBack();
    return SyncAndReboot(watchdog_, ledFlasher_, 0);
  }

 private:
  // The installed system runs with compression, whatever the extraction
  // used.
  static void RemountCompressed() {
    RunShellCommandIgnoringStatus("mount -o remount,compr=zlib /");
    LogToUpgradeLog("Remounted FS as zlib compression");
  }

  // Step 17, first: the extraction. Whatever stands at the names goes first, a
  // directory tree included (another user's "mkdir" there would otherwise
  // fail every upgrade).
  bool ExtractValidator() {
    auto extract = [&](unsigned int index, const char* name, const std::string& path) {
      static_cast<void>(utils::RemoveTreeAt(extractionDir_.Get(), name));
      return package_.ExtractFileAt(index, extractionDir_.Get(), name, path);
    };
    return extractionDir_ && extract(3, utils::kValidatorName, validatorPath_) &&
           extract(4, utils::kDatabaseName, databasePath_);
  }

  // Step 17, when the extraction failed. What was written of the files (a
  // full flash stops an extraction midway) is of no use, and the log needs
  // the room to be put back.
  void DiscardFailedExtraction() {
    LogToUpgradeLog("Unable to extract files: " +
                    (extractionDir_ ? package_.ErrorMessage() : untrustedPlace_));
    if (extractionDir_) RemoveExtractedFiles();
    ::sync();
  }

  // Step 17, once both files are out. The package is no longer needed and
  // the RAM it occupies is: the reader lets go of it so the RAM disk can be
  // unmounted. Only the entry examined is removed, and only the RAM disk
  // searched is unmounted (it is let go of first, or it would be busy).
  void ReleasePackage() {
    package_.Close();
    struct stat now {};
    if (::fstatat(found_.directoryFd, found_.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == found_.status.st_dev && now.st_ino == found_.status.st_ino) {
      static_cast<void>(::unlinkat(found_.directoryFd, found_.name.c_str(), 0));
    }
    ::sync();
    const bool unmount = ramdisk_ && utils::StillNames(utils::kRamdiskPath, ramdiskStatus_);
    ramdisk_.Reset();
    if (unmount) RunShellCommandIgnoringStatus(std::string("umount ") + utils::kRamdiskPath + "/");
    ::sync();
  }

  // Step 17, last: the validator performs the installation; only its exit
  // status 0 counts as success (a signal or a shell that could not start
  // does not). The files go afterwards whatever it returned.
  void RunValidator() {
    const int status = utils::RunShellCommand(validatorPath_ + " " + databasePath_);
    RemoveExtractedFiles();
    ::sync();
    if (utils::CommandSucceeded(status)) {
      LogToUpgradeLog("Successful firmware upgrade\n");
      static_cast<void>(::unlink(utils::kUpgradeStartedMarkerPath));
    } else {
      LogToUpgradeLog("Unsuccessful firmware upgrade\n");
    }
  }

  void RemoveExtractedFiles() {
    static_cast<void>(::unlinkat(extractionDir_.Get(), utils::kValidatorName, 0));
    static_cast<void>(::unlinkat(extractionDir_.Get(), utils::kDatabaseName, 0));
  }

  const std::string watchdog_;
  const std::string ledFlasher_;
  bool isRelease1889_ = false;
  qv::upgrader::cleanup::CleanupK7XXX cleanup_{kRequiredFreeSpace};
  // The package and the directories it was searched in (step 13).
  FoundPackage found_;
  UniqueFd ramdisk_;
  struct stat ramdiskStatus_ {};
  UniqueFd tmp_;
  qv::upgradeFile::UpgradeFile package_;
  // The extraction place (step 15) and whether the extraction is stored
  // compressed (step 16).
  UniqueFd extractionDir_;
  std::string untrustedPlace_;
  std::string validatorPath_;
  std::string databasePath_;
  bool compressed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  StartUpgradeLog();                                                      // steps 1 and 2
  if (argc < 3) return StopForMissingArguments(argc > 0 ? argv[0] : "");  // step 3, exit 1
  UpgradeRun run(argv[1], argv[2]);
  run.MarkStartedAndHoldServices();                         // steps 4 to 6
  if (!run.ConfirmOriginRelease()) return run.StopEarly();  // step 7, exit 2
  run.QuiesceSystem();                                      // steps 8 to 11
  if (!run.EnsureFreeSpace()) return run.StopEarly();       // step 12, exits 3 and 4
  if (!run.FindPackage()) return run.StopEarly();           // step 13, exit 5
  if (!run.VerifyPackage()) return run.StopEarly();         // step 14, exit 6
  run.ChooseExtractionPlace();                              // step 15
  run.ChooseCompression();                                  // step 16
  run.ExtractAndInstall();                                  // step 17
  run.ConfigureServices();                                  // step 18
  return run.Finish();                                      // steps 19 to 22
}
