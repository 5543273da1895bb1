// The 1.8 removal on a simulated device holding a sample of the listed paths
// (files, a directory under a listed file name, a link, listed directories)
// beside paths that must stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/driver_run.h"

namespace {

using qv::devsim::testing::Device;
using qv::testing::DriverRun;
using qv::testing::RunDriver;
using Lines = std::vector<std::string>;

const Lines kRecords = {"Removing unused 1.8 files", "Removing unused 1.8 dirs"};

// "present PATH" or "absent PATH" for each path, as the kept flash shows it.
Lines PathStates(Device& device, const Lines& paths) {
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "for p; do if [ -e \"$p\" ] || [ -L \"$p\" ]; then echo "
                                      "\"present $p\"; else echo \"absent $p\"; fi; done",
                                      "sh"};
  command.insert(command.end(), paths.begin(), paths.end());
  const auto run = device.Inspect(command);
  EXPECT_EQ(run.exitStatus, 0) << run.errors;
  Lines states;
  size_t start = 0;
  for (size_t end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1) {
    states.push_back(run.output.substr(start, end - start));
  }
  return states;
}

TEST(Release18RemovalOnDevice, RemovesListedFilesLinksAndDirectoriesOnly) {
  QV_DEVSIM_REQUIRE();
  Device device;
  // Nothing under /bin or /sbin: on a merged-/usr host those are links, and
  // a directory of that name in the image would hide the host's shell.
  device.File("/usr/sbin/sshd", "old")
      .File("/usr/bin/lex", "old")
      .File("/usr/lib/libssl.so.1.0.0", "old")
      .File("/etc/udhcpd.conf", "old")
      .File("/usr/share/usb.ids", "old")
      // A directory under a name of the file list: unlink leaves it.
      .File("/usr/lib/terminfo/v/vt100", "kept")
      // A link on the file list goes; its target stays.
      .File("/opt/keep/mtd_debug", "target")
      .Symlink("/usr/bin/mtd_debug", "/opt/keep/mtd_debug")
      // Trees of the directory list.
      .File("/usr/share/doc/pkg/README", "old")
      .File("/etc/ssh/sshd_config", "old")
      .File("/etc/ipsec.d/examples/a/b.conf", "old")
      .File("/usr/local/bin/tool", "old")
      // Neighbours that are not listed.
      .File("/usr/bin/lex.conf", "kept")
      .File("/usr/share/doc-keep", "kept")
      .File("/etc/ipsec.d/ipsec.secrets", "kept");
  const DriverRun r = RunDriver(device, {"remove-1.8"});
  ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.log, kRecords);
  EXPECT_EQ(
      PathStates(device, {"/usr/sbin/sshd", "/usr/bin/lex", "/usr/lib/libssl.so.1.0.0",
                          "/etc/udhcpd.conf", "/usr/share/usb.ids", "/usr/lib/terminfo/v/vt100",
                          "/opt/keep/mtd_debug", "/usr/bin/mtd_debug", "/usr/share/doc", "/etc/ssh",
                          "/etc/ipsec.d/examples", "/usr/local", "/usr/bin/lex.conf",
                          "/usr/share/doc-keep", "/etc/ipsec.d/ipsec.secrets"}),
      (Lines{"absent /usr/sbin/sshd", "absent /usr/bin/lex", "absent /usr/lib/libssl.so.1.0.0",
             "absent /etc/udhcpd.conf", "absent /usr/share/usb.ids",
             "present /usr/lib/terminfo/v/vt100", "present /opt/keep/mtd_debug",
             "absent /usr/bin/mtd_debug", "absent /usr/share/doc", "absent /etc/ssh",
             "absent /etc/ipsec.d/examples", "absent /usr/local", "present /usr/bin/lex.conf",
             "present /usr/share/doc-keep", "present /etc/ipsec.d/ipsec.secrets"}));
}

TEST(Release18RemovalOnDevice, NothingListedPresentLeavesOnlyTheTwoRecords) {
  QV_DEVSIM_REQUIRE();
  Device device;
  device.File("/etc/qv_version", "1.9.5.0\n");
  const DriverRun r = RunDriver(device, {"remove-1.8"});
  ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.log, kRecords);
  EXPECT_TRUE(r.syslog.empty());
  EXPECT_TRUE(r.run.errors.find("rm:") == std::string::npos) << r.run.errors;
}

}  // namespace
