#pragma once
// Runs utils_device_driver in a simulated device (through RunScript, which
// reads the upgrade log back) and reads back what it printed: the
// operation's result, the system-log messages it caused and the state of
// temporary files.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tools/devsim/testing/devsim.h"

namespace qv::testing {

struct DriverRun {
  // The whole run; its output holds the upgrade log after the driver's lines.
  qv::devsim::testing::RunResult run;
  bool finished = false;  // the driver ran and printed its result
  bool result = false;
  // The driver's system-log messages as "SEVERITY TEXT" (err, info, debug),
  // in order; devsim drops the line feed that ends a message.
  std::vector<std::string> syslog;
  // Texts of the records of /tmp/upgrade_log, stamps taken off.
  std::vector<std::string> log;
  // PATH -> "SIZE SHA1" or "missing", for every dumped path.
  std::map<std::string, std::string> dumps;
  // Arguments of every recorded run of `tool`, in order.
  std::vector<std::vector<std::string>> Calls(const std::string& tool) const;
};

// Runs the driver with `args` (options first, then the operation). A
// non-empty `prelude` is a shell command run in the device first; the
// driver's shell inherits what it sets (PATH, limits).
DriverRun RunDriver(qv::devsim::testing::Device& device, const std::vector<std::string>& args,
                    const std::string& prelude = "");

// `bytes` written to a new file in the device's scratch directory; returns
// its host path.
std::string HostFile(qv::devsim::testing::Device& device, const std::string& name,
                     const std::string& bytes);

// `size` bytes of a pattern that differs from byte to byte and from page to
// page.
std::string Pattern(size_t size, unsigned seed = 1);

// `image` with the bytes from `offset` on replaced by `bytes`: a partition
// image after a write.
std::string With(std::string image, size_t offset, const std::string& bytes);

// "SIZE SHA1" of `bytes`, as the driver prints dumps.
std::string DumpOf(const std::string& bytes);
std::string Sha1Of(const std::string& bytes);

// An MTD partition: the image file at /dev/mtdN and its sysfs attributes.
struct Mtd {
  unsigned number = 3;
  std::string label = "firmware";
  std::string type = "nor";
  uint32_t writeSize = 1;
  uint32_t eraseSize = 4096;
};
// Places `image` (host path) at /dev/mtdN and publishes name, size, type,
// writesize, erasesize and oobsize.
void AddMtd(qv::devsim::testing::Device& device, const Mtd& mtd, const std::string& image);

}  // namespace qv::testing
