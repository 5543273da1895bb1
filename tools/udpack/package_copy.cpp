/*
 * Writes a copy of a verified package, optionally followed by a block that a callback makes.
 * WriteSignedPackage opens and verifies the input, then hands it to WriteVerifiedPackage, which
 * copies the package bytes, verifies the copy and only then calls the callback. The block is
 * therefore made from the bytes that were written and checked, not from an input that may have
 * changed.
 */
#include "tools/udpack/package_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/udpack/device_rules.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "utils/unique_fd.h"

namespace qv::udpack {
namespace {

using qv::upgradeFile::UpgradeFile;
namespace layout = qv::upgradeFile::layout;

// Copies the first `length` bytes of `in` to `out`, both at offset 0.
bool CopyRange(int in, int out, uint64_t length, const std::string& inName,
               const std::string& outName, std::string& error) {
  // Copies in pieces of 64 KiB: 150000 bytes go as 65536, 65536 and 18928.
  std::vector<unsigned char> buffer(64 * 1024);
  for (uint64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = 0;
    if (!qv::upgrader::utils::ReadFullAt(in, buffer.data(), want, done, got)) {
      error = inName + ": cannot read: " + std::strerror(errno);
      return false;
    }
    // A short read without an error means the file ended early, so errno has no reason to give.
    if (got < want) {
      error = inName + ": cannot read: the file is shorter than it was";
      return false;
    }
    if (!qv::upgrader::utils::WriteAllAt(out, buffer.data(), want, done)) {
      error = outName + ": cannot write: " + std::strerror(errno);
      return false;
    }
    done += want;
  }
  return true;
}

// Whether two verified packages carry the same header and entry digests.
bool SameDigests(const UpgradeFile& a, const UpgradeFile& b) {
  // The counts are compared first, so the loop below can index both lists with the same `i`.
  if (a.Files().size() != b.Files().size() ||
      std::memcmp(a.Information().HeaderMd5(), b.Information().HeaderMd5(), layout::kDigestSize) !=
          0) {
    return false;
  }
  for (size_t i = 0; i < a.Files().size(); ++i) {
    if (std::memcmp(a.Files()[i].Information().Md5(), b.Files()[i].Information().Md5(),
                    layout::kDigestSize) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteVerifiedPackage(const OpenedPackage& opened, const UpgradeFile& package,
                          const std::string& output, const AppendAfterPackage& append,
                          uint64_t& length, std::string& error) {
  // Only the bytes up to the package's end are copied; whatever follows them in the input is left
  // out of the output.
  const uint64_t end = PackageEnd(package);
  length = end;
  return qv::upgradeFile::WriteFileBeside(
      output, {},
      [&](int fd, std::string& writeError) {
        if (!CopyRange(opened.fd.Get(), fd, end, opened.path, output, writeError)) return false;
        // PKG may have changed since it was verified: the copy is verified
        // again, with the digest a signature covers, and must be the package
        // that was, digest for digest.
        UpgradeFile copy("/proc/self/fd/" + std::to_string(fd));
        // Must come before ParseFile, which is the pass that reads the data to be digested.
        copy.EnableStrongDigests();
        if (!copy.ParseFile() || PackageEnd(copy) != end || !SameDigests(copy, package)) {
          writeError = opened.path + ": changed while it was being read; nothing was written";
          return false;
        }
        std::vector<unsigned char> block;
        // Without a callback the block stays empty and the output is the package alone.
        if (append && !append(fd, end, copy, block, writeError)) return false;
        if (!qv::upgrader::utils::WriteAllAt(fd, block.data(), block.size(), end)) {
          writeError = output + ": cannot write: " + std::strerror(errno);
          return false;
        }
        // Set only once the block is written: a package of 1000000 bytes with a block of 2000
        // gives 1002000. Until then `length` is the package's own size.
        length = end + block.size();
        return true;
      },
      error);
}

int WriteSignedPackage(const std::string& cmd, const GlobalFlags& global, const std::string& path,
                       const std::string& output, const AppendAfterPackage& append) {
  // Must stay open until the write is done, because the copy reads from its descriptor after the
  // verification.
  OpenedPackage opened;
  // A status of 0 or more ends the command; a negative one means the package is open.
  if (int rc = OpenPackage(cmd, path, opened); rc >= 0) return rc;
  UpgradeFile package(opened.readerPath);
  if (!Verify(global, opened, package)) return kFailed;

  uint64_t signedLength = 0;
  std::string error;
  if (!WriteVerifiedPackage(opened, package, output, append, signedLength, error)) {
    return Failure(error);
  }
  // The warnings are about the output, so they take its name and its length with the block, not
  // those of the input.
  PrintWarnings(output, DeviceWarnings(BaseName(output), signedLength, package.Files().size()),
                false);
  return kOk;
}

}  // namespace qv::udpack
