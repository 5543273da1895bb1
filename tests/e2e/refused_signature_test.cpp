/*
 * Runs the upgrader on a simulated device with packages or trust files it must refuse, and checks
 * that the refusal gives the expected reason. The cases are rows of a table: a package builder,
 * the certificate that becomes the trust file, the reason, and optional hooks that alter the
 * device before the run or look at it afterwards. One parameterised test body turns a row into a
 * fresh Scenario, and the order of its steps matters, because the hooks change files that earlier
 * steps put in place. The table is combined with a flag, so a row runs once per shell setting.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"
#include "tests/support/signing_keys.h"

namespace qv::e2e {
namespace {

// Packages that a device holding a trust file refuses, with the reason its
// record gives: each leaves as an unverifiable package does.
struct RefusedSignature {
  const char* name;
  // Called from the test body, so the package is described anew for a run and not while the table
  // is initialised at program start.
  std::function<qv::e2e::PackageSpec()> spec;
  // Name of the certificate given to TrustRoot. The same package signed by "signer" meets root.pem
  // in most rows and other.pem in the one about another hierarchy.
  const char* anchor;
  // Handed as it stands to ExpectRefusedSignature; a closing `*` marks the rows that do not spell
  // out the whole text.
  const char* reason;
  // Changes to the device after its trust file and package are in place.
  std::function<void(Scenario&)> device = nullptr;
  // Further checks of the device after the run.
  std::function<void(Scenario&)> check = nullptr;
};

const char* const kTrustFile = "/etc/qv_upgrade_trust.pem";
const char* const kAllowance = "/etc/qv_upgrade_allow_downgrade";

// Shell commands run as root just before the upgrader.
std::function<void(Scenario&)> BeforeRun(const std::string& commands) {
  // The trailing " && " makes the commands a prefix of the upgrader's own command line: "chown
  // 1000:1000 FILE" becomes "chown 1000:1000 FILE && ", so the upgrader starts only if the
  // preparation succeeded. The lambda captures a copy because the argument is a temporary that is
  // gone when the hook runs. It replaces beforeRun and does not add to it.
  return [commands](Scenario& s) { s.beforeRun = commands + " && "; };
}

// Signed by the signer that root.pem vouches for, so in the rows using it the release name or the
// allowance is what gets the package refused, not the signature.
qv::e2e::PackageSpec SignedRelease(const std::string& releaseName) {
  qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
  spec.releaseName = releaseName;
  return spec;
}

// Rows that stop at the reason leave both hooks null, which the test body checks before calling
// them.
const RefusedSignature kRefusedSignatures[] = {
    {"UnsignedPackageIsRefused", [] { return qv::e2e::PackageSpec{}; }, "root.pem",
     "no signature block"},
    {"SignatureOverOtherBytesIsRefused",
     [] {
       // Starting from the accepted signer leaves the mismatch with the package's bytes as the one
       // thing wrong.
       qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
       spec.signOtherBytes = true;
       return spec;
     },
     "root.pem", "the signature does not match the package's bytes"},
    {"CutSignatureBlockIsRefused",
     [] {
       qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
       spec.cutSignature = true;
       return spec;
     },
     "root.pem", "the signature block's length (*"},
    {"UntrustedSignerIsRefused", [] { return Scenario::SignedBy("stranger"); }, "root.pem",
     "the signer is not trusted: *"},
    {"SignerOfAnotherHierarchyIsRefused", [] { return Scenario::SignedBy("signer"); }, "other.pem",
     "the signer is not trusted: *"},

    // The trust file is root's regular file, which nobody else may write.
    {"TrustFileOfAnotherUserIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is owned by uid 1000, not root",
     BeforeRun(std::string("chown 1000:1000 ") + kTrustFile)},
    {"TrustFileOthersMayWriteIsRefused", [] { return Scenario::SignedBy("stranger"); }, "root.pem",
     "signatures are required, but the trust file is writable by group or others (mode 0666)",
     [](Scenario& s) {
       // Another user's root appended, as whoever may write the file could.
       s.device.HostFile("/etc/other.pem", qv::testing::SigningKeys::Get() / "other.pem");
       // The file has to be on the device before cat can read it there. Appending leaves root as
       // the owner, so the expected reason is the mode 0666 and not the ownership.
       s.beforeRun = std::string("cat /etc/other.pem >> ") + kTrustFile + " && chmod 0666 " +
                     kTrustFile + " && ";
     }},
    {"TrustFifoIsRefusedWithoutBlocking", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is not a regular file",
     BeforeRun(std::string("rm ") + kTrustFile + " && mkfifo " + kTrustFile)},
    {"TrustDirectoryIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is not a regular file",
     BeforeRun(std::string("rm ") + kTrustFile + " && mkdir " + kTrustFile)},
    {"TrustFileLinkIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is a symbolic link",
     BeforeRun(std::string("mv ") + kTrustFile + " /etc/anchors.pem && ln -s anchors.pem " +
               kTrustFile)},
    {"TrustFileOverOneMebibyteIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is larger than 1048576 bytes",
     [](Scenario& s) {
       // The padding alone is 1024 * 1024 = 1048576 bytes, exactly the limit, and the certificate
       // in front of it takes the file over. The certificate itself stays intact, so the size is
       // what the refusal must name.
       s.device.File(kTrustFile,
                     qv::testing::ReadWholeFile(qv::testing::SigningKeys::Get() / "root.pem") +
                         std::string(1024 * 1024, '\n'));
     }},

    // No signed old release is a downgrade path.
    {"OlderReleaseIsRefused", [] { return SignedRelease("1.0.0.0"); }, "root.pem",
     "the package's release 1.0.0.0 is older than the installed release 1.9.4.0 (without "
     "/etc/qv_upgrade_allow_downgrade)",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.4.0\n"); }},
    {"OlderInTheFourthComponentIsRefused", [] { return SignedRelease("1.9.6.0"); }, "root.pem",
     "the package's release 1.9.6.0 is older than the installed release 1.9.6.1 (*",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.6.1\n"); }},
    {"ReleaseNameThatDoesNotParseIsRefused", [] { return SignedRelease("1.9.6"); }, "root.pem",
     "the package's release name \"1.9.6\" is not a four-part release (installed release 1.9.5.0)",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.5.0\n"); }},
    {"AllowanceOfAnotherUserDoesNotCount", [] { return SignedRelease("1.9.6.0"); }, "root.pem",
     "the package's release 1.9.6.0 is older than the installed release 1.9.6.1 "
     "(/etc/qv_upgrade_allow_downgrade is owned by uid 1000, not root and does not count)",
     [](Scenario& s) {
       s.device.File("/etc/qv_version", "1.9.6.1\n");
       s.device.File(kAllowance, "");
       s.beforeRun = std::string("chown 1000:1000 ") + kAllowance + " && ";
     },
     [](Scenario& s) { EXPECT_TRUE(s.device.Exists(kAllowance)); }},
};

class RefusedSignatureRun : public ::testing::TestWithParam<std::tuple<RefusedSignature, bool>> {};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedSignature; without it a failing parameter would be printed as raw bytes.
void PrintTo(const RefusedSignature& c, std::ostream* os) { *os << c.name; }

TEST_P(RefusedSignatureRun, LeavesAsAPackageThatDoesNotVerify) {
  QV_DEVSIM_REQUIRE();
  const RefusedSignature& c = std::get<0>(GetParam());
  Scenario scenario;
  scenario.Router(Origin::k19xxDigest);
  scenario.TrustRoot(c.anchor);
  scenario.Package(kRamdiskPackage, c.spec());
  // Runs after TrustRoot and Package, since hooks replace, move or change the owner of what those
  // put on the device.
  if (c.device) c.device(scenario);
  // A fatal assertion in a helper returns from that helper alone, so without this line the
  // upgrader would run on a half-prepared device.
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(std::get<1>(GetParam()));
  ExpectRefusedSignature(scenario, c.reason);
  if (c.check) c.check(scenario);
}

// Combine pairs the 15 rows with false and true, giving 30 tests. gtest demands unique names, so
// the name generator has to reflect both the row and the flag.
INSTANTIATE_TEST_SUITE_P(Signatures, RefusedSignatureRun,
                         ::testing::Combine(::testing::ValuesIn(kRefusedSignatures),
                                            ::testing::Bool()),
                         kRowAndShell);

}  // namespace
}  // namespace qv::e2e
