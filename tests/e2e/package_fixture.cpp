/*
 * Builds the upgrade package a scenario installs and finds where an entry's bytes lie in it. The
 * lengths of the other entries and all headers are summed first, and a zero-filled padding entry
 * takes up the rest, so the file has exactly the requested size before signing. Damage, if asked
 * for, comes next, and signature blocks are appended last, so they cover the damaged bytes and
 * make the file longer than the requested size.
 */
#include "tests/e2e/package_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "upgrade_file/package_writer.h"
#include "upgrade_file/signature.h"
#include "utils/unique_fd.h"

namespace qv::e2e {

namespace {

// The package header and each entry's own header both take this many bytes, so entry 0's data
// begins at 256.
constexpr uint64_t kHeaderSize = 128;

// A sparse file of `size` zero bytes for the writer to stream from, so the
// 20 MiB padding never sits in memory.
bool MakeSparseFile(const std::string& path, uint64_t size, std::string& error) {
  upgrader::utils::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
    error = path + ": cannot create padding file";
    return false;
  }
  return true;
}

}  // namespace

// Needs spec.entries to be 4 or 5: entry 3 is filled unconditionally and only five names exist.
bool MakePackage(const std::string& path, const PackageSpec& spec, std::string& error) {
  struct stat validator {};
  if (::stat(spec.validatorPath.c_str(), &validator) != 0) {
    error = spec.validatorPath + ": validator not found";
    return false;
  }
  std::vector<upgradeFile::PackageEntry> entries(spec.entries);
  const char* names[] = {"padding", "kernel", "rootfs", "fs-validator", "filesystem.db"};
  for (unsigned i = 0; i < spec.entries; ++i) entries[i].fields.entryText = names[i];
  entries[1].bytes = "kernel image stand-in\n";
  entries[2].bytes = "root file system stand-in\n";
  entries[3].sourcePath = spec.validatorPath;
  if (spec.entries > 4) entries[4].bytes = spec.database;

  uint64_t used = kHeaderSize + kHeaderSize * spec.entries + entries[1].bytes.size() +
                  entries[2].bytes.size() + static_cast<uint64_t>(validator.st_size);
  if (spec.entries > 4) used += entries[4].bytes.size();
  // Checked before the subtraction, which is unsigned and would wrap to a huge padding size.
  if (spec.fileSize < used) {
    error = "package of " + std::to_string(spec.fileSize) + " bytes cannot hold its entries";
    return false;
  }
  const uint64_t padding = spec.fileSize - used;
  const std::string paddingPath = path + ".padding";
  if (!MakeSparseFile(paddingPath, padding, error)) return false;
  entries[0].sourcePath = paddingPath;

  upgradeFile::PackageHeaderFields header;
  header.version = 1;
  header.upgradeName = spec.upgradeName;
  header.releaseName = spec.releaseName;
  header.fileDate = "20240305";
  header.upgradeId = 42;
  // The result is kept until the scratch padding file is unlinked, so a failed write doesn't leave
  // it behind.
  const bool written = upgradeFile::WritePackageFile(path, header, entries, error);
  ::unlink(paddingPath.c_str());
  if (!written) return false;

  if (spec.corrupt) {
    upgrader::utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Differs from the zero it replaces, so the padding's content really changes. The padding must
    // not be empty, or the offset would fall on entry 1's header.
    const char damaged = 0x5a;
    // Inside the padding entry: package header, its inner header, then data.
    if (!fd || ::pwrite(fd.Get(), &damaged, 1, 2 * kHeaderSize + padding / 2) != 1) {
      error = path + ": cannot damage the package";
      return false;
    }
  }
  if (spec.opensslSigns != nullptr &&
      !qv::testing::AppendOpensslSignature(path, *spec.opensslSigns)) {
    error =
        path + ": the openssl command could not sign it as " + spec.opensslSigns->name + " asks";
    return false;
  }
  if (!spec.signCert.empty()) {
    upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
      error = path + ": cannot open the package to sign it";
      return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<unsigned char> block;
    // Only the signed length shrinks for signOtherBytes; the block is still written at the true
    // end of the file.
    if (!upgradeFile::CreateSignatureBlock(fd.Get(), spec.signOtherBytes ? size - 1 : size,
                                           spec.signCert, spec.signKey, spec.signChain, block,
                                           error)) {
      return false;
    }
    if (spec.cutSignature) {
      // A 1000-byte block loses bytes 500 to 515 and 984 are written. The block must hold at least
      // 16 bytes past its middle.
      const auto middle = block.begin() + static_cast<long>(block.size() / 2);
      block.erase(middle, middle + 16);
    }
    if (::pwrite(fd.Get(), block.data(), block.size(), static_cast<off_t>(size)) !=
        static_cast<ssize_t>(block.size())) {
      error = path + ": cannot append the signature block";
      return false;
    }
  }
  return true;
}

bool EntryOffset(const std::string& path, unsigned index, uint64_t& offset) {
  upgrader::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  uint64_t header = kHeaderSize;
  for (unsigned i = 0;; ++i) {
    unsigned char size[4];
    if (::pread(fd.Get(), size, sizeof size, static_cast<off_t>(header + 12)) != 4) return false;
    if (i == index) {
      offset = header + kHeaderSize;
      return true;
    }
    // The data length is big-endian at byte 12 of the header: 00 00 01 00 is 256, which moves from
    // the header at 128 to the next at 512.
    header += kHeaderSize + (uint64_t{size[0]} << 24 | uint64_t{size[1]} << 16 |
                             uint64_t{size[2]} << 8 | size[3]);
  }
}

}  // namespace qv::e2e
