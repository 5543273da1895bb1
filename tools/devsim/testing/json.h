#pragma once
// A minimal JSON reader for devsim's reports in tests.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::devsim::testing {

class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  // Parses `text`. Returns false on a syntax error, with its offset in
  // `error`; `out` is then null.
  [[nodiscard]] static bool Parse(const std::string& text, Json& out, std::string& error);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool AsBool() const { return type_ == Type::kBool && bool_; }
  double AsNumber() const { return type_ == Type::kNumber ? number_ : 0; }
  int64_t AsInt() const { return static_cast<int64_t>(AsNumber()); }
  const std::string& AsString() const { return string_; }
  const std::vector<Json>& Items() const { return items_; }
  const std::map<std::string, Json>& Members() const { return members_; }
  bool Has(const std::string& key) const { return members_.count(key) != 0; }
  // The member `key`, or a null value when there is none.
  const Json& operator[](const std::string& key) const;

 private:
  friend class JsonParser;
  Type type_ = Type::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

}  // namespace qv::devsim::testing
