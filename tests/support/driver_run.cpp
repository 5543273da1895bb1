/*
 * Runs the driver program in a simulated device and turns its printed lines, the upgrade log and
 * the system log into a DriverRun. The remaining helpers prepare the input, such as image files
 * and MTD partitions, and compute the images and digests a test expects to find afterwards.
 */
#include "tests/support/driver_run.h"

#include "tests/support/device_script.h"
#include "tests/support/upgrade_log.h"
#include "utils/sha1/sha1.h"

#ifndef QV_UTILS_DEVICE_DRIVER
#error "QV_UTILS_DEVICE_DRIVER must name the driver program"
#endif

namespace qv::testing {

using qv::devsim::testing::Device;

std::vector<std::vector<std::string>> DriverRun::Calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : run.report.commands) {
    if (c.tool == tool) calls.push_back(c.args);
  }
  return calls;
}

DriverRun RunDriver(Device& device, const std::vector<std::string>& args,
                    const std::string& prelude) {
  const std::string driver = qv::devsim::testing::TargetCommandLine(QV_UTILS_DEVICE_DRIVER, args);
  const DeviceRun script = RunScript(device, prelude.empty() ? driver : prelude + "\n" + driver);
  DriverRun out;
  out.run = script.run;
  auto take = [](const std::string& line, const char* prefix, std::string& rest) {
    const std::string p = prefix;
    if (line.compare(0, p.size(), p) != 0) return false;
    rest = line.substr(p.size());
    return true;
  };
  for (const std::string& line : script.output) {
    std::string rest;
    // Without a result line finished stays false, which tells a driver that died early from one
    // that reported false.
    if (take(line, "result: ", rest)) {
      out.finished = true;
      out.result = rest == "true";
    } else if (take(line, "dump: ", rest)) {
      // PATH may hold blanks; the size and digest or "missing" follow the last ones.
      const size_t missing = rest.rfind(" missing");
      if (missing != std::string::npos && missing + 8 == rest.size()) {
        out.dumps[rest.substr(0, missing)] = "missing";
      } else {
        // Searching from the end keeps blanks in the path: "/tmp/a b 12 X" splits at 11 and then
        // at 8, giving the key "/tmp/a b" and the value "12 X".
        const size_t digest = rest.rfind(' ');
        const size_t size = rest.rfind(' ', digest - 1);
        out.dumps[rest.substr(0, size)] = rest.substr(size + 1);
      }
    }
  }
  out.log = qv::testing::UpgradeLogTexts(script.log);
  for (const auto& message : out.run.report.syslog) {
    if (message.ident != "utils_device_driver") continue;
    const int severity = message.Severity();
    const char* name = severity == 3   ? "err"
                       : severity == 6 ? "info"
                       : severity == 7 ? "debug"
                                       : "other";
    out.syslog.push_back(std::string(name) + " " + message.message);
  }
  return out;
}

std::string HostFile(Device& device, const std::string& name, const std::string& bytes) {
  const std::string path = device.ScratchDir() + "/" + name;
  WriteWholeFile(path, bytes);
  return path;
}

// Each block of 251 bytes is the one before it plus 1, modulo 251: with seed 1, byte 0 is 17 and
// byte 251 is 18. The pattern repeats after 251 * 251 bytes and never holds 0xFF, the value of
// erased flash.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + i / 251 + seed * 17) % 251);
  }
  return bytes;
}

// Bytes running past the end lengthen the image: 4 bytes at offset 6 of 8 give 10. An offset
// beyond the end throws std::out_of_range.
std::string With(std::string image, size_t offset, const std::string& bytes) {
  return image.replace(offset, bytes.size(), bytes);
}

std::string Sha1Of(const std::string& bytes) {
  std::string hex;
  qv::upgrader::utils::sha1::GenerateSHA1HashFromBuffer(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
      hex);
  return hex;
}

// Has the same form as the values in DriverRun::dumps, so the two compare directly.
std::string DumpOf(const std::string& bytes) {
  return std::to_string(bytes.size()) + " " + Sha1Of(bytes);
}

// The size attribute comes from reading the host file, so the image must be written before this
// call; an unreadable one is published with size 0.
void AddMtd(Device& device, const Mtd& mtd, const std::string& image) {
  const std::string name = "mtd" + std::to_string(mtd.number);
  const std::string sys = "/sys/class/mtd/" + name + "/";
  device.DevFile("/dev/" + name, image)
      .Sysfs(sys + "name", mtd.label + "\n")
      .Sysfs(sys + "size", std::to_string(ReadWholeFile(image).size()) + "\n")
      .Sysfs(sys + "type", mtd.type + "\n")
      .Sysfs(sys + "writesize", std::to_string(mtd.writeSize) + "\n")
      .Sysfs(sys + "erasesize", std::to_string(mtd.eraseSize) + "\n")
      .Sysfs(sys + "oobsize", mtd.type == "nand" ? "64\n" : "0\n");
}

}  // namespace qv::testing
