#pragma once
// Package signatures. A signed package is an ordinary package followed by a
// signature block:
//
//   | package: header, entries (what the reader verifies)          |
//   | CMS SignedData, DER, detached, over every byte above         |
//   | "QVUDSIG1" | length of the CMS structure, 32-bit big-endian  |
//
// The reader stops at the end of the last entry, so a device that does not
// look for the block installs a signed package exactly as an unsigned one.
// The signature is checked against a digest (SHA-256) that the caller
// computed while it streamed the package, so checking it needs no second pass
// over the package and no more memory than the block itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::upgradeFile {

inline constexpr char kSignatureMagic[8] = {'Q', 'V', 'U', 'D', 'S', 'I', 'G', '1'};
inline constexpr size_t kSignatureTrailerSize = 12;
// A signature block holds a signer certificate, its chain and one signature:
// a few KiB. The bound keeps a hostile length from costing memory.
inline constexpr uint32_t kMaxSignatureBlockSize = 256 * 1024;
// Length of the SHA-256 digest that signatures cover.
inline constexpr size_t kContentDigestSize = 32;

enum class SignatureBlockState {
  kAbsent,   // the package ends at its last entry, or its last 12 bytes are no trailer
  kPresent,  // a trailer whose length fits exactly between the last entry and the end
  kDamaged,  // a trailer whose length does not fit, or the block cannot be read
};

// Looks for the signature block of the package open as `fd`, whose entries end
// at `contentEnd`. On kPresent `block` holds the CMS structure (DER). On
// kDamaged `reason` says why; on kAbsent `reason` says whether other bytes
// follow the last entry. `block` is cleared unless the state is kPresent.
SignatureBlockState ReadSignatureBlock(int fd, uint64_t contentEnd, std::vector<unsigned char>& block,
                                       std::string& reason);

// Checks a signature block against the SHA-256 `contentDigest` of the bytes it
// claims to cover, with `trustFile` (one or more PEM certificates) as the
// trust anchors: the signer's certificate must chain, through the
// certificates in the block, to one of them. Validity times are not checked:
// the device clock may be wrong. Returns true with the signer's subject
// (RFC 2253 form, control characters escaped) in `signer`; false with the
// reason in `reason`, `signer` untouched.
[[nodiscard]] bool VerifySignatureBlock(const std::vector<unsigned char>& block,
                                        const unsigned char (&contentDigest)[kContentDigestSize],
                                        const std::string& trustFile, std::string& signer,
                                        std::string& reason);

// The signer of a block without any check of trust or content, for display.
// False when the block cannot be decoded.
[[nodiscard]] bool DescribeSignatureBlock(const std::vector<unsigned char>& block, std::string& signer,
                                          std::string& reason);

// Makes a signature block (CMS structure and trailer) over the `length` bytes
// of `fd` starting at offset 0, signed with the PEM key `keyFile` and the PEM
// certificate `certFile`, carrying the PEM certificates of `chainFile` (empty:
// none) so that a device can build the chain to its trust anchor. Streams the
// bytes. False with the reason in `reason`.
[[nodiscard]] bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile,
                                        const std::string& keyFile, const std::string& chainFile,
                                        std::vector<unsigned char>& block, std::string& reason);

}  // namespace qv::upgradeFile
