/*
 * Moves header fields between raw bytes and C++ values by the layout table's offsets; buffer
 * bounds are the caller's duty.
 */
#include "upgrade_file/layout.h"

#include <cstring>

namespace qv::upgradeFile::layout {

uint32_t ReadBigEndian(const unsigned char* header, Field field) {
  uint32_t value = 0;
  // Earlier bytes shift up as later ones arrive: 0x01 then 0x02 gives 0x0102, or 258.
  for (uint32_t i = 0; i < field.width; ++i) value = (value << 8) | header[field.offset + i];
  return value;
}

void WriteBigEndian(unsigned char* header, Field field, uint32_t value) {
  for (uint32_t i = field.width; i > 0; --i) {
    header[field.offset + i - 1] = static_cast<unsigned char>(value & 0xFFu);
    value >>= 8;
  }
}

std::string ReadTextField(const unsigned char* header, Field field) {
  const char* start = reinterpret_cast<const char*>(header + field.offset);
  // The width bounds the search, since a text filling its field has no NUL.
  return std::string(start, strnlen(start, field.width));
}

std::string ReadRawField(const unsigned char* header, Field field) {
  return std::string(reinterpret_cast<const char*>(header + field.offset), field.width);
}

bool FieldEquals(const unsigned char* header, Field field, const unsigned char* expected) {
  return std::memcmp(header + field.offset, expected, field.width) == 0;
}

}  // namespace qv::upgradeFile::layout
