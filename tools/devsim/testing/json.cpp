/*
 * Turns JSON text into a tree of Json values by recursive descent. Parse runs a JsonParser over
 * the text; its Value method picks a branch from the next character and calls itself for array
 * items and object members. One cursor, pos_, is shared by the parsing methods and only moves
 * forward, so after a failure it gives the offset for the error message.
 */
#include "tools/devsim/testing/json.h"

#include <cstdlib>

namespace qv::devsim::testing {

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}

  bool Document(Json& out, std::string& error) {
    if (!Value(out, 0)) {
      error = "JSON syntax error at offset " + std::to_string(pos_);
      return false;
    }
    Space();
    // One value must fill the whole text: "1 2" parses the 1, skips the blank and fails here with
    // offset 2.
    if (pos_ != s_.size()) {
      error = "trailing text at offset " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves the cursor only on a match, so Value can try one word after another from the same place.
  bool Literal(const char* word) {
    const std::string w = word;
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  // Writes a code point in one to four bytes: 0x20ac takes the three-byte branch and gives e2 82
  // ac.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool String(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      c = s_[pos_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          const uint32_t cp = static_cast<uint32_t>(std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
          pos_ += 4;
          // devsim writes bytes that are not UTF-8 as \u00XX: give back the byte.
          if (cp < 0x100) {
            out += static_cast<char>(cp);
          } else {
            AppendUtf8(out, cp);
          }
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default: out += c;
      }
    }
    // The loop also ends when the text runs out; without a closing quote the string is refused.
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  // Expects a fresh `out`: null and false rely on its default fields, and items are appended to
  // what it holds.
  bool Value(Json& out, int depth) {
    // Bounds the recursion, and so the stack: 65 nested arrays pass, the 66th is at depth 65 and
    // fails.
    if (depth > 64) return false;
    Space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      out.type_ = Json::Type::kObject;
      Space();
      // The empty object is accepted only here; after a comma a key must follow, so {"a":1,}
      // fails.
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        Space();
        std::string key;
        if (!String(key)) return false;
        Space();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        Json value;
        if (!Value(value, depth + 1)) return false;
        // A repeated key overwrites the earlier value.
        out.members_[key] = std::move(value);
        Space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      out.type_ = Json::Type::kArray;
      Space();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        Json value;
        if (!Value(value, depth + 1)) return false;
        out.items_.push_back(std::move(value));
        Space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      out.type_ = Json::Type::kString;
      return String(out.string_);
    }
    if (Literal("true")) {
      out.type_ = Json::Type::kBool;
      out.bool_ = true;
      return true;
    }
    if (Literal("false")) {
      out.type_ = Json::Type::kBool;
      return true;
    }
    if (Literal("null")) return true;
    const char* start = s_.c_str() + pos_;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    // Nothing consumed means no number starts here, which also refuses stray characters such as
    // the ] in [1,].
    if (end == start) return false;
    pos_ += static_cast<size_t>(end - start);
    out.type_ = Json::Type::kNumber;
    out.number_ = v;
    return true;
  }

  // Held by reference: the text must outlive the parser.
  const std::string& s_;
  size_t pos_ = 0;
};

bool Json::Parse(const std::string& text, Json& out, std::string& error) {
  out = Json();
  JsonParser parser(text);
  // Parsed into a local, so a failure halfway leaves `out` null rather than partly filled.
  Json value;
  if (!parser.Document(value, error)) return false;
  out = std::move(value);
  return true;
}

const Json& Json::operator[](const std::string& key) const {
  // Static, so the returned reference stays valid and lookups can be chained through missing keys.
  static const Json null;
  auto it = members_.find(key);
  return it == members_.end() ? null : it->second;
}

}  // namespace qv::devsim::testing
