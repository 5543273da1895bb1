// read_line and read_line_until_eof over arbitrary bytes, against a plain
// model of the line format.
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/file_helpers.h"

using qv::upgrader::utils::read_line;
using qv::upgrader::utils::read_line_until_eof;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qv::fuzz::Lines expected = qv::fuzz::SplitLines(text);

  // read_line delivers the terminated lines, then false with an empty line.
  {
    std::istringstream in(text);
    std::string line = "left over";
    size_t count = 0;
    while (read_line(in, line)) {
      QV_FUZZ_CHECK(count < expected.terminated);
      QV_FUZZ_CHECK(line == expected.lines[count]);
      ++count;
      line = "left over";
    }
    QV_FUZZ_CHECK(count == expected.terminated);
    QV_FUZZ_CHECK(line.empty());
    // The unterminated rest is still there for read_line_until_eof.
    std::string rest;
    const bool more = read_line_until_eof(in, rest);
    QV_FUZZ_CHECK(more == (expected.lines.size() > expected.terminated));
    if (more) QV_FUZZ_CHECK(rest == expected.lines.back());
    QV_FUZZ_CHECK(!read_line_until_eof(in, rest));
  }

  // read_line_until_eof delivers every line once, the final one too.
  {
    std::istringstream in(text);
    std::string line;
    size_t count = 0;
    while (read_line_until_eof(in, line)) {
      QV_FUZZ_CHECK(count < expected.lines.size());
      QV_FUZZ_CHECK(line == expected.lines[count]);
      ++count;
    }
    QV_FUZZ_CHECK(count == expected.lines.size());
  }
  return 0;
}
