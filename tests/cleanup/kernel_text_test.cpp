/*
 * Pins down which bytes KernelTextContains looks at: it finds the version as a case-sensitive
 * substring, but only within the first 128 bytes and before the first NUL. One table of text,
 * version and expected answer drives a single loop.
 */
#include <gtest/gtest.h>

#include <string>

#include "cleanup/cleanup_utils.h"

namespace {

using qv::upgrader::cleanup::utils::KernelTextContains;

const std::string kSuffixed =
    "Linux version 2.6.35.3-00227-geccd148 (builder@host) (gcc version 4.4.4) #1 PREEMPT\n";
const std::string kPlain = "Linux version 2.6.35.3 (builder@host) (gcc version 4.4.4) #1\n";

struct Case {
  const char* name;
  std::string kernelText;
  std::string version;
  bool matches;
};

TEST(KernelTextTest, MatchesTheVersionAsASubstringOfTheFirst128Bytes) {
  const std::string late = std::string(120, 'x') + "2.6.35.3-00108-g29117d2";
  // Offsets 124 to 127 hold "2.6.", so a version that needs the "3" at offset 128 must not match.
  const std::string straddling = std::string(124, 'x') + "2.6.35.3";
  // Appending '\0' as a char keeps the NUL in the string; inside a literal it would end the text
  // there.
  const std::string afterNul = std::string("Linux version ") + '\0' + "2.6.35.3 (";
  const Case cases[] = {
      {"suffixed build", kSuffixed, "2.6.35.3-00227-geccd148", true},
      {"other build", kSuffixed, "2.6.35.3-00108-g29117d2", false},
      {"plain release only matches itself", kSuffixed, "2.6.35.3 (", false},
      {"plain release", kPlain, "2.6.35.3 (", true},
      {"suffix against plain release", kPlain, "2.6.35.3-00227-geccd148", false},
      {"case matters", kPlain, "linux version", false},
      {"empty version", kPlain, "", true},
      {"past 128 bytes", late, "2.6.35.3-00108-g29117d2", false},
      {"cut at byte 128", straddling, "xx2.6.", true},
      {"cut at byte 128, one more", straddling, "2.6.3", false},
      {"ends at a NUL", afterNul, "2.6.35.3 (", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KernelTextContains(c.kernelText, c.version), c.matches) << c.name;
  }
}

}  // namespace
