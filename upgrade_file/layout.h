#pragma once
// The one definition of the package layout: offsets and widths of every field
// of the package header and of the inner-file header. The header records, the
// reader, the writer and the inspector all go through this table, so a field
// can only move in one place.
//
// A package is a 128-byte package header followed by entries, each a 128-byte
// inner-file header and that entry's bytes. Integers are unsigned big-endian
// although the device is little-endian. The number of entries is stored
// nowhere: the package header's file size is the sum of the entry sizes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::upgradeFile::layout {

struct Field {
  uint32_t offset;
  uint32_t width;
  constexpr uint32_t End() const { return offset + width; }
};

// Both headers have the same size.
inline constexpr uint32_t kHeaderSize = 128;
// An MD5 digest.
inline constexpr uint32_t kDigestSize = 16;
// Most entries a package may hold. The format stores no count, so without a
// bound a package of many empty entries would make the reader's listing grow
// with the file (819,201 of them took 130 MiB); 4096 keeps the listing under
// half a MiB, far above the handful of entries a real package carries. The
// reader refuses more and the writer never makes more.
inline constexpr uint32_t kMaxEntries = 4096;

namespace package {
inline constexpr unsigned char kIdentityBytes[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
inline constexpr Field kIdentity{0, 6};
inline constexpr Field kVersion{6, 2};
inline constexpr Field kUpgradeName{8, 32};
inline constexpr Field kReleaseName{40, 16};
inline constexpr Field kFileDate{56, 8};
inline constexpr Field kUpgradeId{64, 4};
inline constexpr Field kExtraText1{68, 8};
inline constexpr Field kExtraText2{76, 8};
inline constexpr Field kExtraWord{84, 4};
inline constexpr Field kFileSize{88, 4};
inline constexpr Field kReserved{92, 20};
inline constexpr Field kDigest{112, 16};
// The digest covers every byte in front of it, reserved area included.
inline constexpr uint32_t kDigestCoverage = kDigest.offset;

inline constexpr Field kAll[] = {kIdentity,  kVersion,   kUpgradeName, kReleaseName,
                                 kFileDate,  kUpgradeId, kExtraText1,  kExtraText2,
                                 kExtraWord, kFileSize,  kReserved,    kDigest};
}  // namespace package

namespace inner {
inline constexpr unsigned char kIdentityBytes[] = {0xF1, 0xE2, 0xD3, 0xC4};
inline constexpr Field kIdentity{0, 4};
inline constexpr Field kEntryWord1{4, 4};
inline constexpr Field kEntryWord2{8, 4};
inline constexpr Field kFileSize{12, 4};
inline constexpr Field kEntryText{16, 32};
inline constexpr Field kReserved{48, 64};
inline constexpr Field kDigest{112, 16};
// The entry digest covers these header bytes and then the entry's bytes.
inline constexpr uint32_t kDigestCoverage = kDigest.offset;

inline constexpr Field kAll[] = {kIdentity,  kEntryWord1, kEntryWord2, kFileSize,
                                 kEntryText, kReserved,   kDigest};
}  // namespace inner

// True when the fields follow each other without gap or overlap and fill
// exactly one header.
template <size_t N>
constexpr bool TilesHeader(const Field (&fields)[N]) {
  uint32_t next = 0;
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].offset != next) return false;
    next = fields[i].End();
  }
  return next == kHeaderSize;
}
static_assert(TilesHeader(package::kAll), "package header fields must tile 128 bytes");
static_assert(TilesHeader(inner::kAll), "inner-file header fields must tile 128 bytes");
static_assert(sizeof(package::kIdentityBytes) == package::kIdentity.width);
static_assert(sizeof(inner::kIdentityBytes) == inner::kIdentity.width);
static_assert(package::kDigest.width == kDigestSize && inner::kDigest.width == kDigestSize);

// Big-endian value of a 2- or 4-byte field of `header`.
uint32_t ReadBigEndian(const unsigned char* header, Field field);
// Stores `value` big-endian into a 2- or 4-byte field; the caller makes sure
// it fits the width.
void WriteBigEndian(unsigned char* header, Field field, uint32_t value);
// A package-header text: the field's bytes up to the first NUL, or all of them.
std::string ReadTextField(const unsigned char* header, Field field);
// All bytes of the field, NUL bytes included.
std::string ReadRawField(const unsigned char* header, Field field);
// True when the field holds exactly `expected` (width bytes).
bool FieldEquals(const unsigned char* header, Field field, const unsigned char* expected);

}  // namespace qv::upgradeFile::layout
