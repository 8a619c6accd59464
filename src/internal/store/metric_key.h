// MetricKey: the identity of one stat in a workflow's store, as typed fields: the source (or
// source group) it was computed over, the metric (a rule's name with the field or dimension value
// it adds) and the stat ("count", "p95", ...), whose kind says how reports of the stat combine.
//
// Producers hand stats over under their piped names ("<source id>|<metric>.<stat>"); the store
// builds the key once per report, taking the source's parts from what the pipe builder told it
// (so that a part holding "|" or "." is read as it is), and shows its view from the key's fields.
// Pure values; thread-safe as any value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/source_id.h"

namespace mv::store {

// How reports of one stat combine in the endpoint's view.
enum class StatKind {
  // A report holds what its interval added ("count", "sum"): reports add up between scrapes.
  kTotal,
  // Every other stat (averages, quantiles, ratios, scores): a report replaces the one before.
  kLevel,
};

StatKind KindOfStat(std::string_view stat);

struct MetricKey {
  std::shared_ptr<const records::SourceIDParts> Source;  // never null
  // The piped name the key was read from: the source's parts joined by "|", then "|", the metric
  // and, with a stat, "." and the stat.
  std::string Text;
  std::string Metric;
  std::string Stat;  // empty when the name carries no stat
  StatKind Kind = StatKind::kLevel;

  // The sample's name on the endpoint: "<metric>.<stat>", the metric alone without a stat.
  std::string SampleName() const;
};

// Orders keys as their piped names (`Text`) sort, so that the view keeps the order it always had;
// keys of one text but different parts (a part holding "|") are told apart by their parts.
struct MetricKeyLess {
  bool operator()(const MetricKey& a, const MetricKey& b) const;
};

// The key of `piped` over `source`, the id text that `piped` begins with ("<id>|" and the rest).
// The rest is the metric and, after its last ".", the stat.
MetricKey KeyOf(std::shared_ptr<const records::SourceIDParts> source, std::string_view piped,
                size_t id_size);

// The id of a piped name: everything before its last "|" (metric and stat hold none); none when
// the name has no "|".
std::optional<std::string_view> SourceIDOf(std::string_view piped);

// The five parts of an id text that has exactly five; none otherwise.
std::optional<records::SourceIDParts> SplitSourceID(std::string_view id);

}  // namespace mv::store
