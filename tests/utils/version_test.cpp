// Four-part release numbers and the branch test.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "utils/version.h"

namespace {

using qv::upgrader::utils::Compare4PartVersions;
using qv::upgrader::utils::IsUpgradeInMajorBranch;
using qv::upgrader::utils::Parse4PartVersion;
using Parts = std::array<int32_t, 4>;

// One leading v or V and leading zeros are allowed, and whatever follows the fourth number is
// ignored. 2147483647 is the largest value an int32_t entry can hold.
TEST(Version, AcceptedTexts) {
  struct Case {
    std::string text;
    Parts parts;
  };
  const Case cases[] = {
      {"1.9.5.0", {1, 9, 5, 0}},
      {"v1.9.5.0", {1, 9, 5, 0}},
      {"V1.9.5.0", {1, 9, 5, 0}},
      {"1.9.5.0.7", {1, 9, 5, 0}},
      {"1.9.5.0-rc2", {1, 9, 5, 0}},
      {"1.9.5.0\n", {1, 9, 5, 0}},
      {"01.009.5.00", {1, 9, 5, 0}},
      {"08.09.0.0", {8, 9, 0, 0}},  // not octal
      {"2147483647.0.0.2147483647", {2147483647, 0, 0, 2147483647}},
  };
  for (const Case& c : cases) {
    // A sign is never accepted, so -1 cannot come from the text and marks an entry the parser left
    // alone.
    Parts parts = {-1, -1, -1, -1};
    EXPECT_TRUE(Parse4PartVersion(c.text, parts.data())) << c.text;
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

// Each number is stored as soon as it is read, so a false return can leave the array half filled:
// "1.9.x.0" stores 1 and 9, then stops. Callers must not use the entries after a failure.
TEST(Version, RejectedTextsKeepLaterEntries) {
  struct Case {
    std::string text;
    Parts after;  // entries read before the failure are written, the rest kept
  };
  const Case cases[] = {
      {"vv1.9.5.0", {-1, -1, -1, -1}},
      {" 1.9.5.0", {-1, -1, -1, -1}},
      {"", {-1, -1, -1, -1}},
      {"-1.9.5.0", {-1, -1, -1, -1}},
      {"1.9.5", {1, 9, 5, -1}},
      {"1..5.0", {1, -1, -1, -1}},
      {"1.9.x.0", {1, 9, -1, -1}},
      {"1.9.5.", {1, 9, 5, -1}},
      {"1.-9.5.0", {1, -1, -1, -1}},
      {"1,9,5,0", {1, -1, -1, -1}},
      {"2147483648.9.5.0", {-1, -1, -1, -1}},
      // Too large in the last place rejects the text as in the others.
      {"1.9.5.2147483648", {1, 9, 5, -1}},
      {"1.9.5.99999999999999999999", {1, 9, 5, -1}},
  };
  for (const Case& c : cases) {
    Parts parts = {-1, -1, -1, -1};
    EXPECT_FALSE(Parse4PartVersion(c.text, parts.data())) << c.text;
    EXPECT_EQ(parts, c.after) << c.text;
  }
}

TEST(Version, MajorBranchStartingAt1950) {
  struct Case {
    const char* version;
    bool inBranch;
  };
  const Case cases[] = {
      {"1.9.5.0", true},  {"1.9.5.7", true},   {"1.9.6.0", true},  {"1.9.10.0", true},
      {"v1.9.5.0", true}, {"1.9.4.99", false}, {"1.8.8.9", false}, {"1.10.0.0", false},
      {"2.9.5.0", false}, {"0.9.5.0", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that returns true without storing a
    // verdict fails.
    bool inBranch = !c.inBranch;
    EXPECT_TRUE(IsUpgradeInMajorBranch(c.version, "1.9.5.0", inBranch)) << c.version;
    EXPECT_EQ(inBranch, c.inBranch) << c.version;
  }
  bool inBranch = true;
  EXPECT_TRUE(IsUpgradeInMajorBranch("1.9.5.0", "1.9.6.0", inBranch));
  EXPECT_FALSE(inBranch) << "the test is not symmetric";
}

// The pairs cover an unreadable version, an unreadable start, and both.
TEST(Version, UnreadableTextsLeaveTheVerdictUntouched) {
  for (const auto& [version, start] :
       {std::pair{"1.9.5", "1.9.5.0"}, std::pair{"1.9.5.0", "1.9"}, std::pair{"x", "y"}}) {
    bool inBranch = true;
    EXPECT_FALSE(IsUpgradeInMajorBranch(version, start, inBranch)) << version << " " << start;
    EXPECT_TRUE(inBranch);
  }
}

// The rollback order: all four components, first to fourth, as numbers.
TEST(Version, ReleasesAreOrderedByAllFourComponents) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.9.6.0", "1.9.6.0", 0},     {"1.9.6.0", "1.9.6.1", -1},   {"1.9.10.0", "1.9.9.9", 1},
      {"2.0.0.0", "1.99.99.99", 1},  {"v1.9.6.0", "01.9.6.00", 0}, {"1.0.0.0", "1.9.4.0", -1},
      {"1.9.6.0-rc2", "1.9.6.0", 0},
  };
  for (const Case& c : cases) {
    int order = 99;
    EXPECT_TRUE(Compare4PartVersions(c.a, c.b, order)) << c.a << " " << c.b;
    // Only the sign of the order is checked, not its size.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " " << c.b;
  }
  for (const auto& [a, b] : {std::pair{"1.9.6", "1.9.6.0"}, std::pair{"1.9.6.0", ""}}) {
    int order = 99;
    EXPECT_FALSE(Compare4PartVersions(a, b, order)) << a << " " << b;
    // A failed comparison on either side leaves the caller's value as it was.
    EXPECT_EQ(order, 99);
  }
}

}  // namespace
