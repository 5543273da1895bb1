#pragma once
// A small streaming JSON writer for the run report. Strings are byte
// strings from the device (arguments, command lines); bytes that are not
// valid UTF-8 are written as \u00XX so the report always parses.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::devsim {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // `value` when `present`, otherwise null.
  JsonWriter& StringOrNull(bool present, const std::string& value);
  JsonWriter& StringArray(const std::vector<std::string>& values);

  const std::string& Text() const { return out_; }

 private:
  void Separate();
  void Indent();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// The JSON form of a string (with quotes).
std::string JsonQuote(const std::string& value);

}  // namespace qv::devsim
