#pragma once
// SHA-1 digests as 40 lower-case hexadecimal characters, and the check of a
// file against an expected digest. Files are streamed through one fixed
// block (utils/read_block.h), never held whole.
#include <string>

namespace qv::upgrader::utils::sha1 {

// Digest of the file at `path`. On an open failure logs
// "Unable to open \"PATH\": Error N" to the upgrade log and returns false;
// `hexDigest` is written only on success.
[[nodiscard]] bool GenerateSHA1HashFromFile(const std::string& path, std::string& hexDigest);

// Digest of `length` bytes at `data`. Always true.
bool GenerateSHA1HashFromBuffer(unsigned char const* data, unsigned int length,
                                std::string& hexDigest);

// True exactly when the file's digest equals `expectedHex` (an exact, case
// sensitive comparison). With `logFailures` a failure is explained in the
// upgrade log.
[[nodiscard]] bool VerifyFileHash(const std::string& path, const std::string& expectedHex,
                                  bool logFailures);

}  // namespace qv::upgrader::utils::sha1
