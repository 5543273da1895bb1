#pragma once
// The device's rules for a package it will run: which file its upgrade run
// picks up and which entries it extracts. create, sign and verify report a
// package that breaks one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/json.h"

namespace qv::udpack {

struct Warning {
  std::string rule;  // "name", "name-length", "size", "entries"
  std::string message;
  // Whether `verify --device` fails on it. The path-length rule is about
  // devices whose installed upgrader is older than this one: it stays a
  // warning, since this project's upgrader finds a name of any length.
  bool failsDevice = true;
};

// Whether `verify --device` fails on any of `warnings`.
bool FailsDevice(const std::vector<Warning>& warnings);

// The rules a package named `name` (as it will be placed on the device),
// `length` bytes long and holding `entries` entries breaks.
std::vector<Warning> DeviceWarnings(const std::string& name, uint64_t length, size_t entries);

// One "udpack: warning: PATH: [RULE] MESSAGE" line per rule on standard
// error ("error" in place of "warning" when `failures` and the rule fails
// --device).
void PrintWarnings(const std::string& path, const std::vector<Warning>& warnings, bool failures);

// The warnings as a JSON array of {"rule", "message", "fails_device"}.
qv::tools::Json JsonWarnings(const std::vector<Warning>& warnings);

}  // namespace qv::udpack
