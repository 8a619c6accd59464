// Writing JSON texts the way the system's records are written.
//
// Strings are escaped as Go's encoding/json escapes them ("<", ">" and "&" as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped; invalid UTF-8 replaced by \ufffd), and float64 numbers take
// its forms (shortest round-trip digits, an exponent only below 1e-6 or from 1e21 on, "1e-7"
// rather than "1e-07"). `JsonWriter` adds the commas and keeps fields in the order they are
// written. Parsing is left to nlohmann/json, which callers include themselves.
// Not thread-safe; one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv::base {

// Appends `s` as a JSON string, quotes included.
void AppendJsonString(std::string* out, std::string_view s);
std::string JsonQuote(std::string_view s);
// Appends a float64 in its JSON form. NaN and infinities, which JSON cannot hold, are written
// as null.
void AppendJsonFloat(std::string* out, double v);
std::string JsonFloat(double v);

// A streaming writer of one JSON text.
//   JsonWriter w; w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject(); w.str() == "{\"a\":1}"
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value that is already JSON text (inserted unchanged).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace mv::base
