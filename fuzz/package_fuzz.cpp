// A whole package through the device's reader: ParseFile, then ExtractFile
// of the listed entries, each checked against the bytes themselves. Only
// the reader's public interface is used.
#include <string>

#include "fuzz/fuzz_support.h"
#include "upgrade_file/upgrade_file.h"

using qv::fuzz::BigEndian32;
using qv::upgradeFile::UpgradeFile;

namespace {

// Extraction writes a file per call: a few entries are enough to cover it.
constexpr size_t kExtractedEntries = 8;

bool DigestMatches(const uint8_t* data, size_t headerAt, size_t bytesAt, size_t count) {
  return qv::fuzz::Md5({{data + headerAt, 112}, {data + bytesAt, count}}) ==
         std::string(reinterpret_cast<const char*>(data + headerAt + 112), 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = qv::fuzz::ScratchPath("package");
  const std::string& destination = qv::fuzz::ScratchPath("extracted");
  qv::fuzz::WriteScratch(path, data, size);

  UpgradeFile package(path);
  const bool parsed = package.ParseFile();
  QV_FUZZ_CHECK(parsed == package.Valid());
  QV_FUZZ_CHECK(parsed || !package.ErrorMessage().empty());
  QV_FUZZ_CHECK(package.Offsets().size() == package.Files().size());

  // Every listed entry, whether or not the whole package verified, lies
  // where the layout puts it and has a digest that matches its bytes.
  uint64_t expectedOffset = 256;
  uint64_t sizes = 0;
  for (size_t k = 0; k < package.Files().size(); ++k) {
    const uint64_t offset = package.Offsets()[k];
    const uint32_t count = package.Files()[k].FileSize();
    QV_FUZZ_CHECK(offset == expectedOffset);
    QV_FUZZ_CHECK(offset + count <= size);
    const size_t headerAt = static_cast<size_t>(offset) - 128;
    QV_FUZZ_CHECK(BigEndian32(data + headerAt) == 0xF1E2D3C4u);
    QV_FUZZ_CHECK(BigEndian32(data + headerAt + 12) == count);
    QV_FUZZ_CHECK(DigestMatches(data, headerAt, static_cast<size_t>(offset), count));

    if (k < kExtractedEntries || k + 1 == package.Files().size()) {
      // An extracted entry equals the bytes at its offset.
      QV_FUZZ_CHECK(package.ExtractFile(static_cast<unsigned int>(k), destination));
      QV_FUZZ_CHECK(qv::fuzz::ReadScratch(destination) ==
                    std::string(reinterpret_cast<const char*>(data + offset), count));
    }
    expectedOffset = offset + count + 128;
    sizes += count;
  }

  if (parsed) {
    // A package that parses: header identity and digest hold, and the entry
    // sizes add up to the header's file size.
    QV_FUZZ_CHECK(size >= 256);
    QV_FUZZ_CHECK(BigEndian32(data) == 0x55DEADBEu && data[4] == 0xEF && data[5] == 0x55);
    QV_FUZZ_CHECK(qv::fuzz::Md5({{data, 112}}) ==
                  std::string(reinterpret_cast<const char*>(data + 112), 16));
    QV_FUZZ_CHECK(sizes == package.Information().FileSize());
    QV_FUZZ_CHECK(!package.Files().empty());
  }

  // One past the listed entries is refused, and the reader says why.
  QV_FUZZ_CHECK(
      !package.ExtractFile(static_cast<unsigned int>(package.Files().size()), destination));
  QV_FUZZ_CHECK(!package.ErrorMessage().empty());
  return 0;
}
