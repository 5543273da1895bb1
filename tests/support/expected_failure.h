#pragma once
// A check that a later fix still has to make pass runs all the same, with
// its result inverted: its failures are held back (and shown as a note), and
// a pass fails the test, so the mark is removed as soon as the fix lands
// rather than hiding a row that works, or one that breaks in a new way
// unseen.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv::testing {

// Runs `body`; it must fail (`why` says why it still does).
template <typename Body>
void ExpectToFail(const std::string& why, Body&& body) {
  ::testing::TestPartResultArray held;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &held);
    body();
  }
  int failures = 0;
  for (int i = 0; i < held.size(); ++i) {
    const ::testing::TestPartResult& part = held.GetTestPartResult(i);
    if (!part.failed()) continue;
    ++failures;
    std::printf("expected failure (%s): %s:%d: %s\n", why.c_str(),
                part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                part.summary());
  }
  if (failures == 0) {
    ADD_FAILURE() << "passes although it is marked as expected to fail (" << why
                  << "): remove the mark";
  }
}

}  // namespace qv::testing
