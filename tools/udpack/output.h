#pragma once
// How udpack writes the package's fields: in text (escaped for a terminal)
// and in JSON (escaped so any byte survives).
#include <cstddef>
#include <string>

namespace qv::udpack {

// Version of the --json objects of info and verify; raised when a member
// changes meaning or goes away (new members do not raise it).
constexpr int kJsonFormat = 1;

// Text with NUL shown as \0, quote and backslash escaped, other bytes outside
// printable ASCII as \xNN.
std::string Escaped(const std::string& text);

// A JSON string. The fields are bytes, not necessarily UTF-8: every byte
// outside printable ASCII is written as \u00NN, so the output is always valid
// JSON and each code point is one byte of the field.
std::string JsonString(const std::string& text);

// Lower-case hexadecimal of `length` bytes.
std::string Hex(const unsigned char* bytes, size_t length);

std::string TrimmedAtNul(const std::string& text);

}  // namespace qv::udpack
