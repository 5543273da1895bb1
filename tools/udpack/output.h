#pragma once
// How udpack writes the package's fields: in text, escaped for a terminal
// (JSON goes through tools/common/json.h).
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::udpack {

// Version of the --json objects of info and verify; raised when a member
// changes meaning or goes away (new members do not raise it).
constexpr int kJsonFormat = 2;

// Text with NUL shown as \0, quote and backslash escaped, other bytes outside
// printable ASCII as \xNN.
std::string Escaped(const std::string& text);

// Lower-case hexadecimal of `length` bytes.
std::string Hex(const unsigned char* bytes, size_t length);

std::string TrimmedAtNul(const std::string& text);

// A byte count as people read it: "17 B", "2.4 KiB", "21.0 MiB" (binary
// units, one decimal).
std::string HumanSize(uint64_t bytes);

// What entry `index` is to the device: "validator" (entry 3), "database"
// (entry 4), otherwise empty (the entry text says what it is).
std::string EntryRole(size_t index);

// The entry as info and diff name it: its role and its trimmed text quoted
// ("validator \"fs-validator\"", "\"kernel\"", "database (no text)").
std::string EntryRoleText(size_t index, const std::string& entryText);

// The name `extract --all` gives entry `index`: the index, then "-" and
// the entry text trimmed at its first NUL when that is not empty, with
// every byte other than a letter, a digit, "." "_" "+" "-" written as "_"
// and no two dots in a row. Such a name is never "." or "..", holds no "/"
// and no control character, and reads the same to sha256sum -c.
std::string EntryFileName(size_t index, const std::string& entryText);

}  // namespace qv::udpack
