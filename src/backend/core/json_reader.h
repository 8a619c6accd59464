// Reading the backend's JSON objects into records: keys matched exactly
// first and then without regard to case, null values and missing keys leaving
// the field unchanged, wrong kinds reported as errors. Internal to `core` and
// `types` (the packages whose records decode this way).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::core {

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

}  // namespace mv::core
