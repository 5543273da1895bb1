// The inverted check: a body that fails passes, one that passes fails.
#include "tests/support/expected_failure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using qv::testing::ExpectToFail;

TEST(ExpectToFail, FailuresOfEitherKindAreHeldBack) {
  ExpectToFail("a non-fatal one", [] { EXPECT_EQ(1, 2); });
  ExpectToFail("a fatal one", [] {
    ASSERT_TRUE(false);
    ADD_FAILURE() << "not reached";
  });
}

TEST(ExpectToFail, APassIsReportedAsAFailure) {
  EXPECT_NONFATAL_FAILURE(ExpectToFail("fixed meanwhile", [] { EXPECT_EQ(1, 1); }),
                          "passes although it is marked as expected to fail (fixed meanwhile)");
}

}  // namespace
