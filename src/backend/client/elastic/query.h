// Search bodies of the search store: the bool query with its filters built from a log or health
// query, the terms and composite aggregations that options add, and their JSON text.
//
// Used by the log and health repositories. Requests are plain values owned by the caller that
// builds them (the log repository moves a request's after key between pages); the table of
// composite sources is constant. Safe to use from any thread on distinct requests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/records.h"
#include "base/error.h"

namespace mv::elastic {

// The texts a composite bucket's key may hold, in the order they are written.
inline constexpr std::array<std::string_view, 16> kKeyFields = {"k8s_namespace",
                                                                "k8s_pod_name",
                                                                "k8s_controller_kind",
                                                                "k8s_controller_logical_name",
                                                                "k8s_container_name",
                                                                "ecs_cluster",
                                                                "ecs_container",
                                                                "ecs_task_family",
                                                                "ecs_task_version",
                                                                "docker_container_name",
                                                                "tag",
                                                                "host",
                                                                "src_type",
                                                                "src_name",
                                                                "logical_source",
                                                                "name"};

// The key of a composite bucket, and the after key of the next page.
struct Key {
  std::array<std::optional<std::string>, kKeyFields.size()> texts;
  double score = 0;  // left out of JSON when 0
  int64_t date = 0;  // Unix ms of the histogram window; always written

  // The text under one of `kKeyFields`, or null.
  const std::optional<std::string>* Find(std::string_view field) const;
  std::optional<std::string>* Find(std::string_view field);
  friend bool operator==(const Key&, const Key&) = default;
};

struct TimestampRange {
  int64_t gte = 0;  // Unix ms, left out when 0
  int64_t lt = 0;
  std::string format;
};

struct FloatRange {
  std::optional<double> lt, lte, gt, gte;
};

// One filter: a term, a timestamp range or a score range.
struct Filter {
  std::optional<std::pair<std::string, std::string>> term;
  std::optional<TimestampRange> timestamp;
  std::optional<FloatRange> score;
};

struct SubAggs {
  std::optional<std::string> sum_field;  // "sum_value": {"sum": {"field"}}
  std::optional<std::string> max_field;  // "max_value": {"max": {"field"}}
};

struct TermsAgg {
  std::string field;
  int size = 0;  // left out when 0
  SubAggs aggs;
};

// One source of a composite aggregation: a terms source, or the date histogram.
struct CompositeSource {
  std::string name;
  std::string field;
  bool date_histogram = false;
  std::string fixed_interval;
};

struct CompositeAgg {
  std::optional<Key> after;
  int size = 0;
  std::vector<CompositeSource> sources;
  SubAggs aggs;
};

struct SearchRequest {
  int Size = 0;
  std::vector<Filter> Filters;
  std::optional<TermsAgg> Result;               // "aggs": {"result": ...}
  std::optional<CompositeAgg> CompositeResult;  // "aggs": {"composite_result": ...}
  // Field name to order, written in ascending field order.
  std::vector<std::pair<std::string, std::string>> Sort;

  // The compact JSON text.
  std::string JSON() const;
  // Compact JSON as `Reader` would give it, or "failed to marshal search request: %v".
  base::Result<std::string> Reader() const;
  // The same JSON indented with one tab a level.
  base::Result<std::string> PrettyReader() const;
  // The compact JSON, for log lines.
  std::string String() const;
};

using SearchOption = std::function<void(SearchRequest&)>;

// The composite source a group-by name stands for, or null for a name the table lacks.
const CompositeSource* CompositeSourceFor(std::string_view group_by);

SearchRequest NewSearchRequest(const core::LogQuery& q, const std::vector<SearchOption>& opts = {});
SearchRequest NewHealthSearchRequest(const core::HealthQuery& q);

SearchOption WithTermAgg(std::string field, int size);
SearchOption WithMaxAgg(std::string field, std::string max_field, int size);
SearchOption WithPatternsHistory(std::vector<std::string> group_bys, std::string window,
                                 std::optional<Key> after);
SearchOption WithPatternsSum(std::vector<std::string> group_bys, std::optional<Key> after);

// Size of one composite page.
inline constexpr int kCompositePageSize = 10000;

std::string KeyJSON(const Key& key);

}  // namespace mv::elastic
