// A main for a fuzz target without libFuzzer: runs the target's entry point
// once on every file named, or on every file in a directory named, as a
// fuzzer replays its corpus. The suites run each seed corpus this way, so
// every build (the 32-bit one under emulation, the sanitizer one) sees the
// inputs the fuzzers start from and every finding kept among them. A failed
// check aborts, as under libFuzzer.
//   fuzz_NAME FILE|DIR...
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "utils/unique_fd.h"

using qv::upgrader::utils::ReadAll;
using qv::upgrader::utils::UniqueFd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (!std::filesystem::is_directory(argv[i], error)) {
      inputs.emplace_back(argv[i]);
      continue;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], error)) {
      if (entry.is_regular_file(error)) files.push_back(entry.path().string());
    }
    if (error) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], error.message().c_str());
      return 1;
    }
    if (files.empty()) {
      std::fprintf(stderr, "%s: %s: no inputs\n", argv[0], argv[i]);
      return 1;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  for (const std::string& path : inputs) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd.Valid() || !ReadAll(fd.Get(), bytes)) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], path.c_str(), std::strerror(errno));
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
