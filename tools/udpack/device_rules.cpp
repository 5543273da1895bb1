/*
 * Judges a package by its name, length and entry count alone, without opening it. DeviceWarnings
 * tests each rule independently and returns the broken ones in a fixed order, so an empty list
 * means that none was broken. The other functions take that list: one reduces it to a yes or no,
 * and two render it as text or JSON.
 */
#include "tools/udpack/device_rules.h"

#include <cstdio>

namespace qv::udpack {

namespace {

// Exclusive: 20971520 bytes is still refused and 20971521 is the first length accepted.
constexpr uint64_t kDeviceMinimumExclusive = 20971520;  // it takes only larger files
constexpr size_t kDeviceEntries = 5;                    // validator 3, database 4
// The device formats "DIR/NAME" into a 32-byte buffer (31 characters kept),
// DIR being "/tmp/ramdisk/" or "/tmp/", so the text holds a double slash.
constexpr size_t kDevicePathChars = 31;
// sizeof counts the terminating NUL, hence the - 1: the prefixes are 14 and 6 characters.
constexpr size_t kRamdiskPrefixChars = sizeof "/tmp/ramdisk//" - 1;
constexpr size_t kTmpPrefixChars = sizeof "/tmp//" - 1;

}  // namespace

std::vector<Warning> DeviceWarnings(const std::string& name, uint64_t length, size_t entries) {
  std::vector<Warning> warnings;
  // compare takes at most two characters, so an empty or one-letter name is handled and counts as
  // a mismatch.
  if (name.compare(0, 2, "ud") != 0) {
    warnings.push_back(
        {"name", "the device picks up only a package whose name begins with \"ud\""});
  }
  // 31 - 14 leaves 17 characters in /tmp/ramdisk/ and 31 - 6 leaves 25 in /tmp/. A name of 20 is
  // cut only in the first, one of 26 in both. Since the first room is the smaller, testing it
  // alone is enough to raise the warning.
  const size_t ramdiskRoom = kDevicePathChars - kRamdiskPrefixChars;
  const size_t tmpRoom = kDevicePathChars - kTmpPrefixChars;
  if (name.size() > ramdiskRoom) {
    warnings.push_back(
        {"name-length",
         "a device whose installed upgrader predates this one cuts \"DIR/NAME\" at 31 "
         "characters and may not find this package: a name of " +
             std::to_string(name.size()) + " characters is cut in /tmp/ramdisk/" +
             (name.size() > tmpRoom ? " and in /tmp/" : "") + " (at most " +
             std::to_string(ramdiskRoom) + " there, " + std::to_string(tmpRoom) +
             " in /tmp/); this project's upgrader keeps the path whole",
         false});
  }
  if (length <= kDeviceMinimumExclusive) {
    warnings.push_back({"size",
                        "the device ignores a package of 20971520 bytes (20 MiB) or less; "
                        "this one is " +
                            std::to_string(length) + " bytes"});
  }
  if (entries < kDeviceEntries) {
    warnings.push_back({"entries",
                        "the device runs the validator from entry 3 with the database "
                        "from entry 4; this package has " +
                            std::to_string(entries) + (entries == 1 ? " entry" : " entries")});
  }
  return warnings;
}

bool FailsDevice(const std::vector<Warning>& warnings) {
  for (const Warning& w : warnings) {
    if (w.failsDevice) return true;
  }
  return false;
}

void PrintWarnings(const std::string& path, const std::vector<Warning>& warnings, bool failures) {
  for (const Warning& w : warnings) {
    std::fprintf(stderr, "udpack: %s: %s: [%s] %s\n",
                 failures && w.failsDevice ? "error" : "warning", path.c_str(), w.rule.c_str(),
                 w.message.c_str());
  }
}

qv::tools::Json JsonWarnings(const std::vector<Warning>& warnings) {
  qv::tools::Json out = qv::tools::Json::array();
  for (const Warning& w : warnings) {
    qv::tools::Json warning;
    warning["rule"] = qv::tools::JsonBytes(w.rule);
    warning["message"] = qv::tools::JsonBytes(w.message);
    warning["fails_device"] = w.failsDevice;
    out.push_back(std::move(warning));
  }
  return out;
}

}  // namespace qv::udpack
