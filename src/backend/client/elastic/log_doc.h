// The log document of the search store: log lines, capture context lines, alerts, cluster
// patterns and samples and metric values are written in this form and searches return it.
//
// A plain value, safe to copy between threads. Its JSON keys are fixed by the store's index
// mappings; every key is left out when its value is empty, zero or absent, except that "value"
// and "score" are written whenever they are present, 0 included.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "backend/core/records.h"
#include "base/error.h"

namespace mv::elastic {

struct Log : records::CustomSourceTags {
  int64_t Timestamp = 0;        // "timestamp", Unix ms
  std::string IP;               // "ip"
  std::string OrgID;            // "org_id"
  std::string ConfID;           // "conf_id"
  std::string Tag;              // "tag"
  std::string Host;             // "host"
  std::string SourceType;       // "src_type"
  std::string SourceName;       // "src_name"
  records::DataSetType Type;    // "type"
  std::string Name;             // "name"
  std::string Message;          // "msg"
  std::optional<double> Value;  // "value"
  std::optional<double> Score;  // "score"
  std::string MvacID;           // "mvac_id"
  std::string StatType;         // "stat_type"
  std::string Title;            // "title"
  std::string Properties;       // "properties"
  std::string LogicalSource;    // "logical_source"

  const records::CustomSourceTags& Tags() const { return *this; }
  records::CustomSourceTags& Tags() { return *this; }
  // The document's JSON text, which is also how a document prints in log lines and errors.
  std::string String() const;
  friend bool operator==(const Log&, const Log&) = default;
};

// Appends the document's JSON to `out` (no allocation beyond the growth of `out`).
void AppendLogJSON(const Log& log, std::string* out);
std::string ToJSON(const Log& log);
// Fills `out` from one JSON object (a hit's "_source"); unknown keys are ignored.
base::Status LogFromJSON(const nlohmann::json& obj, Log& out);

}  // namespace mv::elastic
