// Reading the backend's JSON objects into records: keys matched exactly
// first and then without regard to case, null values and missing keys leaving
// the field unchanged, wrong kinds reported as errors. Used by the JSON forms of
// the records here and of the backend's wire payloads (backend/core).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/text_forms.h"

namespace mv::records {

class JsonReader {
 public:
  explicit JsonReader(const nlohmann::json& obj) : obj_(obj) {}

  JsonReader& Str(std::string_view key, std::string& out);
  JsonReader& Bool(std::string_view key, bool& out);
  JsonReader& Int(std::string_view key, int64_t& out);
  JsonReader& Int(std::string_view key, int& out);
  JsonReader& Uint(std::string_view key, uint64_t& out);
  JsonReader& Float(std::string_view key, double& out);
  JsonReader& Duration(std::string_view key, std::chrono::nanoseconds& out);
  JsonReader& StrMap(std::string_view key, std::map<std::string, std::string>& out);
  JsonReader& WordSet(std::string_view key, std::set<std::string>& out);
  JsonReader& Base64(std::string_view key, std::string& out);
  // The value under `key`, or null when absent.
  const nlohmann::json* Find(std::string_view key) const;

  void Fail(std::string message);
  const base::Status& status() const { return status_; }

 private:
  const nlohmann::json& obj_;
  base::Status status_;
};

// Parses `text` as one JSON value; fails on malformed text.
base::Result<nlohmann::json> ParseJson(std::string_view text);
// Parses `text` as one JSON object (null counts as an empty object).
base::Result<nlohmann::json> ParseJsonObject(std::string_view text);

std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

// Decodes `text` as a JSON list whose items are read by `read(JsonReader&, T&)`. Null gives an
// empty list; an item that is neither an object nor null fails with "... into <what>". On a
// failure `out` keeps what it held.
template <typename T, typename Read>
base::Status DecodeObjectList(std::string_view text, std::string_view what, std::vector<T>& out,
                              Read read) {
  auto v = ParseJson(text);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v->is_array()) {
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into list");
  }
  std::vector<T> list;
  for (const auto& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      return base::Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into " +
                        std::string(what));
    }
    T value;
    JsonReader r(item);
    read(r, value);
    if (!r.status()) return r.status();
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return base::Ok();
}

// Decodes `text` as one object and hands it to `fill(JsonReader&)`; the reader's status.
template <typename Fill>
base::Status DecodeObject(std::string_view text, Fill fill) {
  auto obj = ParseJsonObject(text);
  if (!obj) return base::Fail(obj.error());
  JsonReader r(*obj);
  fill(r);
  return r.status();
}

// Records made only of string fields share one field table for both directions, so the
// written and the read keys cannot drift apart. Fields are written in table order.
template <typename T>
using StringField = std::pair<std::string_view, std::string T::*>;

template <typename T, size_t N>
std::string StringFieldsJSON(const T& v, const StringField<T> (&fields)[N]) {
  JsonObjectWriter w;
  for (const auto& [key, member] : fields) w.String(key, v.*member);
  return std::move(w).Finish();
}

template <typename T, size_t N>
base::Status StringFieldsFromJSON(std::string_view text, T& out,
                                  const StringField<T> (&fields)[N]) {
  return DecodeObject(text, [&](JsonReader& r) {
    for (const auto& [key, member] : fields) r.Str(key, out.*member);
  });
}

// "[a,b,...]" from the JSON text `write(item)` gives for each item.
template <typename T, typename Write>
std::string JsonList(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += write(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace mv::records
