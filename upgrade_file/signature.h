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
#include <openssl/x509.h>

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
SignatureBlockState ReadSignatureBlock(int fd, uint64_t contentEnd,
                                       std::vector<unsigned char>& block, std::string& reason);

// A trust file holds PEM certificates ("CERTIFICATE" or "TRUSTED
// CERTIFICATE", the trust anchors) and PEM "X509 CRL" blocks (revocation
// lists); other PEM blocks are skipped. A larger file is refused, which
// bounds what the check costs whatever the file holds.
inline constexpr size_t kMaxTrustFileSize = 1024 * 1024;

// Reads the trust file at `path` whole through one descriptor, opened
// without blocking (a FIFO never holds the reader) and only after a stat
// found a regular file, so a device node is never opened; it must be a
// regular file of at most kMaxTrustFileSize bytes. With `deviceRules`, as a
// device reads its own: a link at `path` is refused rather than followed,
// and the file must be owned by root and writable by nobody else. False
// with `reason` completing "the trust file is ..." ("a symbolic link",
// "owned by uid 1000, not root", ...); `contents` untouched.
[[nodiscard]] bool ReadTrustFile(const std::string& path, bool deviceRules, std::string& contents,
                                 std::string& reason);

// The signing policy, which the device applies and udpack applies before it
// signs or attaches. Every key of the chain and every certificate signature
// in it (a self-signed certificate's own aside: it is trusted as itself) must
// offer at least this many bits of security: RSA and DSA keys of 2048 bits
// and more, EC keys of 224 bits and more, no SHA-1 or MD5.
inline constexpr int kMinimumSecurityBits = 112;

// Checks the certificate a signature is made with (`signer`) and the other
// certificates of its chain (`chain`, may be null; the signer itself may be
// on it) against the signing policy: the signer must be a release-signing
// certificate (extendedKeyUsage codeSigning, digitalSignature in keyUsage
// where it has a keyUsage, not a CA) and every key and signature must be
// strong enough (kMinimumSecurityBits). Trust and revocation are not part of
// it. Returns false with the reason a device gives, naming the rule and the
// certificate.
[[nodiscard]] bool CheckSigningPolicy(X509* signer, STACK_OF(X509) * chain, std::string& reason);

// Checks a signature block against the SHA-256 `contentDigest` of the bytes it
// claims to cover, with `trust`, the contents of a trust file (read with
// ReadTrustFile; `trustName` names it in reasons): the signer's certificate
// must chain, through the certificates in the block, to one of its
// certificates (an anchor marked with trust settings must be marked for code
// signing), no certificate of that chain below the anchor may be revoked by
// a revocation list of the trust file whose issuer signed it, and the signer
// and chain must meet the signing policy (CheckSigningPolicy). Validity times
// are not checked, of certificates or of revocation lists: the device clock
// may be wrong. Returns true with the signer's subject (RFC 2253 form,
// control characters escaped) in `signer`; false with the reason in
// `reason`, `signer` untouched.
[[nodiscard]] bool VerifySignatureBlock(const std::vector<unsigned char>& block,
                                        const unsigned char (&contentDigest)[kContentDigestSize],
                                        const std::string& trust, const std::string& trustName,
                                        std::string& signer, std::string& reason);

// The checks of VerifySignatureBlock that need no trust file: the block's
// form, its signature over `contentDigest` and the signing policy on its
// signer and the certificates it carries. For a block made elsewhere, before
// it is attached to a package. Same results as VerifySignatureBlock.
[[nodiscard]] bool CheckSignatureBlock(const std::vector<unsigned char>& block,
                                       const unsigned char (&contentDigest)[kContentDigestSize],
                                       std::string& signer, std::string& reason);

// Who signed a block, for display; nothing of it is checked.
struct SignerDetails {
  std::string subject;  // RFC 2253 form, control characters escaped
  std::string issuer;   // the same form
  // The certificate's serial number in hexadecimal, as "openssl x509 -serial"
  // prints it.
  std::string serial;
  // SHA-256 of the certificate (DER) as "openssl x509 -fingerprint -sha256"
  // prints it: upper-case hexadecimal bytes joined by colons.
  std::string fingerprint;
  // The signing time the signer stated (a signed attribute; the signer's
  // clock, not a checked time) as "YYYY-MM-DDTHH:MM:SSZ"; empty when the
  // block states none.
  std::string signingTime;
};

// The signer of a block without any check of trust or content, for display.
// False when the block cannot be decoded.
[[nodiscard]] bool DescribeSignatureBlock(const std::vector<unsigned char>& block,
                                          SignerDetails& signer, std::string& reason);

// A signature block as it follows a package: `cms` (a CMS structure, DER)
// and its trailer. False, `block` untouched, when `cms` is empty or larger
// than kMaxSignatureBlockSize, which a device would not read.
[[nodiscard]] bool WithSignatureTrailer(const std::vector<unsigned char>& cms,
                                        std::vector<unsigned char>& block, std::string& reason);

// Makes a signature block (CMS structure and trailer) over the `length` bytes
// of `fd` starting at offset 0, signed with `key` (named `keyName` in
// messages; it may live in a token that only signs) for the PEM certificate
// `certFile`, carrying the PEM certificates of `chainFile` (empty: none) so
// that a device can build the chain to its trust anchor. Streams the bytes.
// Refuses a certificate and chain that break the signing policy
// (CheckSigningPolicy), since no device would take the block. False with the
// reason in `reason`.
[[nodiscard]] bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile,
                                        EVP_PKEY* key, const std::string& keyName,
                                        const std::string& chainFile,
                                        std::vector<unsigned char>& block, std::string& reason);

// The same with the key read from the PEM file `keyFile`.
[[nodiscard]] bool CreateSignatureBlock(int fd, uint64_t length, const std::string& certFile,
                                        const std::string& keyFile, const std::string& chainFile,
                                        std::vector<unsigned char>& block, std::string& reason);

// Whether the first certificate of `certFile` was issued by another
// certificate: a block that carries it without its chain then reaches only a
// device whose trust file holds that issuer itself. `issuer` gets the
// issuer's name. False when the file holds no certificate.
[[nodiscard]] bool CertificateHasIssuer(const std::string& certFile, bool& hasIssuer,
                                        std::string& issuer, std::string& reason);

}  // namespace qv::upgradeFile
