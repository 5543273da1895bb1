#pragma once
// Checks that a stretch of a raw flash partition holds exactly the expected
// bytes: the stretch is copied into a temporary file with the flash tools and
// the file's SHA-1 hex digest is compared with the expected one. Every
// failure is recorded in the upgrade log; no temporary file outlives a call.
#include <cstdint>
#include <string>

#include "utils/tmp_paths.h"

namespace qv::upgrader::utils::sha1 {

// The copies go to kNorValidationPath, kNandValidationPath and
// kNandValidationCutPath (utils/tmp_paths.h).

// True when `length` bytes from `offset` of the NOR device could be read and
// their digest equals `expectedHex` (exact, lower-case comparison).
[[nodiscard]] bool ValidateNORPart(const std::string& device, uint32_t offset, uint32_t length,
                                   const std::string& expectedHex);

// As ValidateNORPart for NAND. The dump covers whole pages, so it is cut to
// its first `length` bytes ("head -c") before it is hashed; a failed cut is
// not a failure by itself, only the digest decides.
[[nodiscard]] bool ValidateNANDPart(const std::string& device, uint32_t offset, uint32_t length,
                                    const std::string& expectedHex);

}  // namespace qv::upgrader::utils::sha1
