// Decoding of the search store's answers: log and health hits, terms buckets as key and value
// pairs, and composite buckets as pattern series and sums with the after key of their page.
//
// Plain functions over a parsed answer; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/client/elastic/log_doc.h"
#include "backend/client/elastic/query.h"
#include "backend/core/records.h"
#include "base/error.h"

namespace mv::elastic {

// One bucket of a terms aggregation.
struct KeyValue {
  std::string Key;
  double Value = 0;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// The records of one composite page and the key that asks for the next one (none after a page
// without buckets, whatever the answer's "after_key" says).
template <typename T>
struct Page {
  std::vector<T> items;
  std::optional<Key> after;
};

// A bucket key; texts that are not strings and unknown keys are ignored.
Key DecodeKey(const nlohmann::json& obj);
// The item a composite bucket stands for: its "name", else its other present texts joined by ",".
std::string ItemName(const Key& key);

base::Result<std::vector<Log>> DecodeLogs(const nlohmann::json& answer);
base::Result<std::vector<records::HealthEntry>> DecodeHealth(const nlohmann::json& answer);
// Per terms bucket: "max_value" when present, else "sum_value", else 0.
std::vector<KeyValue> DecodeKeyValues(const nlohmann::json& answer);
Page<core::PatternHistory> DecodePatternHistory(const nlohmann::json& answer);
Page<core::PatternSum> DecodePatternSum(const nlohmann::json& answer);

}  // namespace mv::elastic
