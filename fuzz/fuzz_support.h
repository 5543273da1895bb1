#pragma once
// What every fuzz target shares: a check that makes libFuzzer keep the input
// (it aborts), a private scratch directory for the targets that need a file,
// the MD5 of the package format and a plain model of the line splitting.
//
// Linking this library also installs an upgrade-log sink that drops every
// record, so no target ever writes the host's /tmp/upgrade_log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::fuzz {

// Prints `what` and the place, then aborts: libFuzzer saves the input.
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

#define QV_FUZZ_CHECK(condition)                                               \
  do {                                                                         \
    if (!(condition)) ::qv::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
  } while (0)

// A path named `name` inside a directory made for this process (under
// $TMPDIR or /tmp) and removed when it ends.
const std::string& ScratchPath(const std::string& name);

// Replaces the file at `path` with `size` bytes. Aborts when it cannot.
void WriteScratch(const std::string& path, const uint8_t* data, size_t size);

// The whole content of `path`; aborts when it cannot be read.
std::string ReadScratch(const std::string& path);

// MD5 of the concatenation of the parts (OpenSSL EVP), 16 bytes.
std::string Md5(const std::vector<std::pair<const uint8_t*, size_t>>& parts);

uint32_t BigEndian32(const uint8_t* bytes);

// The lines of `text` as the upgrader's line readers define them: NUL bytes
// in front of a line are dropped; a line ends at LF, CR, CR LF or LF CR; a
// final text without a line end is a line of its own. `terminated` counts
// the lines that had an end.
struct Lines {
  std::vector<std::string> lines;
  size_t terminated = 0;
};
Lines SplitLines(const std::string& text);

}  // namespace qv::fuzz
