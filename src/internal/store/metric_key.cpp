/*
 * Reads piped stat names into typed keys and orders those keys. SourceIDOf cuts the id off at the
 * last bar, SplitSourceID breaks an id into its parts, and KeyOf is told the id's length, so bars
 * and dots inside the id do not mislead it.
 */
#include "internal/store/metric_key.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "pkg/metrics/names.h"

namespace mv::store {

StatKind KindOfStat(std::string_view stat) {
  return stat == metrics::kStatCount || stat == metrics::kStatSum ? StatKind::kTotal
                                                                  : StatKind::kLevel;
}

std::string MetricKey::SampleName() const {
  if (Stat.empty()) return Metric;
  std::string out;
  out.reserve(Metric.size() + 1 + Stat.size());
  out += Metric;
  out += '.';
  out += Stat;
  return out;
}

bool MetricKeyLess::operator()(const MetricKey& a, const MetricKey& b) const {
  if (const int c = a.Text.compare(b.Text); c != 0) return c < 0;
  // Compares the parts themselves, not the pointers, so equal copies of a source make equal keys.
  return std::tie(*a.Source, a.Metric, a.Stat) < std::tie(*b.Source, b.Metric, b.Stat);
}

MetricKey KeyOf(std::shared_ptr<const records::SourceIDParts> source, std::string_view piped,
                size_t id_size) {
  // Skips the id and its bar; the min keeps substr from throwing when nothing follows the id. For
  // "a|b|c|d|e|cpu.p95" with id_size 9 the rest is "cpu.p95", split into "cpu" and "p95".
  const std::string_view rest = piped.substr(std::min(piped.size(), id_size + 1));
  MetricKey k;
  k.Source = std::move(source);
  k.Text = std::string(piped);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    k.Metric = std::string(rest);
  } else {
    k.Metric = std::string(rest.substr(0, dot));
    k.Stat = std::string(rest.substr(dot + 1));
  }
  k.Kind = KindOfStat(k.Stat);
  return k;
}

std::optional<std::string_view> SourceIDOf(std::string_view piped) {
  const size_t bar = piped.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return piped.substr(0, bar);
}

std::optional<records::SourceIDParts> SplitSourceID(std::string_view id) {
  std::array<std::string_view, 5> parts;
  size_t n = 0;
  size_t start = 0;
  while (true) {
    const size_t bar = id.find('|', start);
    // Checked before storing, as a sixth part would be written past the array. Empty parts count,
    // so "||||" has five.
    if (n == parts.size()) return std::nullopt;
    parts[n++] = id.substr(start, bar == std::string_view::npos ? id.npos : bar - start);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (n != parts.size()) return std::nullopt;
  return records::SourceIDParts{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                                std::string(parts[3]), std::string(parts[4])};
}

}  // namespace mv::store
