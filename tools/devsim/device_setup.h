#pragma once
// Setting the device up on the host and taking it down again: the flash
// image and its mount, the overlay root, /dev, /run, /sys and /tmp.
#include <cstdint>
#include <string>

#include "tools/devsim/device.h"
#include "tools/devsim/options.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

// Physical window of the watchdog register block and the count word in it.
inline constexpr uint64_t kWatchdogWindow = 0x80056000ULL;
inline constexpr uint64_t kWatchdogWordOffset = 0x50;
// Backing file of /dev/mem: covers the whole page of the register window.
inline constexpr uint64_t kMemFileSize = 0x80057000ULL;

inline constexpr const char* kDeviceBin = "/run/devsim/bin";
inline constexpr const char* kDeviceBusybox = "/run/devsim/busybox";
inline constexpr const char* kDeviceDaemons = "/run/devsim/daemons";
inline constexpr const char* kDeviceRecord = "/run/devsim/record";
inline constexpr const char* kDeviceControl = "/run/devsim/control";

struct Setup {
  std::string work;        // scratch directory on the host
  std::string image;       // flash image in use
  std::string flashMount;  // ext4 mount of the image
  std::string root;        // overlay: the device's /
  std::string toolsDir;
  std::string busybox;  // host path of the BusyBox binary (--busybox)
  std::string memFile;
  std::string recordFile;
  std::string kernelFile;
  qv::upgrader::utils::UniqueFd syslog;  // the device's /dev/log
  bool flashMounted = false;
  bool rootMounted = false;
};

// Says `text` on standard error when --verbose is given.
void Say(const Options& options, const std::string& text);

// mount(2) with a one-line reason naming source and target on failure.
[[nodiscard]] bool Mount(const std::string& source, const std::string& target, const char* type,
                         unsigned long flags, const std::string& data, std::string& error);

// Where the device tools are: --tools-dir, or beside devsim itself.
[[nodiscard]] bool FindToolsDir(const Options& options, std::string& dir, std::string& error);

// A new scratch directory under --work-dir, $TMPDIR or /tmp.
[[nodiscard]] bool MakeWorkDir(const Options& options, std::string& work, std::string& error);

// Chooses the flash image and brings it into being: a new file system, or a
// copy of a kept one.
[[nodiscard]] bool PrepareImage(const Options& options, Setup& s, std::string& error);

// Mounts the flash and builds the device's root on it; notes the free space
// at boot in `outcome`.
[[nodiscard]] bool SetUpDevice(const Options& options, Setup& s, RunOutcome& outcome,
                               std::string& error);

// Unmounts what SetUpDevice mounted and removes the scratch directory
// (unless --keep-work); notes the free space at the end in `outcome`.
void TearDown(const Options& options, Setup& s, RunOutcome& outcome);

}  // namespace qv::devsim
