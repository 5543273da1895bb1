#pragma once
// JSON for the workstation tools (udpack's --json, devsim's reports and
// summaries) and for the suites that read it: nlohmann/json, with members
// kept in the order they are written.
//
// The strings the tools write are bytes (package fields, device command
// lines, log records), not necessarily UTF-8. Each byte is written as the
// code point of its value, and every code point outside printable ASCII is
// escaped, so the output is always valid ASCII JSON: byte 0xE9 is "\u00e9",
// a NUL "\u0000". Reading a string back gives the bytes again.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::tools {
// Inline, so the helpers are qv::tools::Json and so on, and a whole tool or
// suite can take them in with one using-directive.
inline namespace json {

using Json = nlohmann::ordered_json;

// A JSON string holding `bytes`, one code point per byte.
inline Json JsonBytes(const std::string& bytes) {
  std::string utf8;
  utf8.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return Json(std::move(utf8));
}

// An array of such strings.
template <typename Strings>
Json JsonBytesArray(const Strings& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(JsonBytes(value));
  return array;
}

// One line of compact JSON (udpack --json), or the indented form with a
// final line feed (devsim's reports). Both escape all but printable ASCII.
inline std::string CompactJson(const Json& value) { return value.dump(-1, ' ', true); }
inline std::string IndentedJson(const Json& value) { return value.dump(2, ' ', true) + "\n"; }

// Parses `text`; false, with the parser's reason in `error`, for anything
// that is not one JSON document.
[[nodiscard]] inline bool ParseJson(const std::string& text, Json& out, std::string& error) {
  try {
    out = Json::parse(text);
    return true;
  } catch (const Json::parse_error& e) {
    out = nullptr;
    error = e.what();
    return false;
  }
}

// Lenient reading of the documents the tools write: the value at the JSON
// pointer `at` ("/result/kind"; "" is `doc` itself), or null when there is
// none.
inline const Json& JsonAt(const Json& doc, const std::string& at) {
  static const Json kNull;
  const Json::json_pointer pointer(at);
  return doc.contains(pointer) ? doc.at(pointer) : kNull;
}

// The bytes of the string at `at`; "" when it is missing or not a string.
// Code points above 0xFF (which the tools never write) stay UTF-8.
inline std::string JsonText(const Json& doc, const std::string& at = "") {
  const Json& value = JsonAt(doc, at);
  if (!value.is_string()) return "";
  const std::string& utf8 = value.get_ref<const std::string&>();
  std::string bytes;
  bytes.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const bool latin1 = (c == 0xC2 || c == 0xC3) && i + 1 < utf8.size();
    if (latin1) {
      bytes +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

// The number at `at` (0 when it is missing or not a number).
inline double JsonNumber(const Json& doc, const std::string& at) {
  const Json& value = JsonAt(doc, at);
  return value.is_number() ? value.get<double>() : 0;
}
inline int64_t JsonInt(const Json& doc, const std::string& at) {
  const Json& value = JsonAt(doc, at);
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number()) return value.get<int64_t>();
  return 0;
}
// True only for a true at `at`.
inline bool JsonBool(const Json& doc, const std::string& at) {
  const Json& value = JsonAt(doc, at);
  return value.is_boolean() && value.get<bool>();
}
// The array at `at`, or an empty one.
inline const Json& JsonItems(const Json& doc, const std::string& at) {
  static const Json kEmpty = Json::array();
  const Json& value = JsonAt(doc, at);
  return value.is_array() ? value : kEmpty;
}

}  // namespace json
}  // namespace qv::tools

// devsim and udpack read and write JSON throughout: their namespaces see the
// helpers without each file naming them.
namespace qv::devsim {
using namespace qv::tools::json;
}  // namespace qv::devsim
namespace qv::udpack {
using namespace qv::tools::json;
}  // namespace qv::udpack
