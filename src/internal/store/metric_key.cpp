#include "internal/store/metric_key.h"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "pkg/metrics/names.h"

namespace mv::store {

namespace {

// The piped text of a key, as the chunks it is made of.
using Chunks = std::array<std::string_view, 13>;

Chunks ChunksOf(const MetricKey& k) {
  const records::SourceIDParts& s = *k.Source;
  const std::string_view dot = k.Stat.empty() ? "" : ".";
  return {s.Tag, "|", s.Kind, "|", s.Host, "|", s.Type, "|", s.Detail, "|", k.Metric, dot, k.Stat};
}

// Compares the texts that the chunks join into, without joining them.
int CompareJoined(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  size_t ia = 0, ib = 0;  // chunk
  size_t oa = 0, ob = 0;  // offset in the chunk
  while (true) {
    while (ia < a.size() && oa == a[ia].size()) ++ia, oa = 0;
    while (ib < b.size() && ob == b[ib].size()) ++ib, ob = 0;
    if (ia == a.size() || ib == b.size()) {
      return (ia == a.size() ? 0 : 1) - (ib == b.size() ? 0 : 1);
    }
    const size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (const int c = a[ia].substr(oa, n).compare(b[ib].substr(ob, n)); c != 0) return c;
    oa += n;
    ob += n;
  }
}

// The chunks after the source's: "|", the metric, "." and the stat.
constexpr size_t kTail = 9;

}  // namespace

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
  // The texts agree as far as their leading parts are equal: only the chunks from the first part
  // that differs on (part i is chunk 2i) are compared. Keys of one source (the common case)
  // differ only after it, and keys of sources that share their tag, kind, host and type (the
  // files of one host) from the detail on.
  size_t from = kTail;
  if (a.Source != b.Source) {
    const records::SourceIDParts& x = *a.Source;
    const records::SourceIDParts& y = *b.Source;
    const std::array<const std::string*, 5> xs = {&x.Tag, &x.Kind, &x.Host, &x.Type, &x.Detail};
    const std::array<const std::string*, 5> ys = {&y.Tag, &y.Kind, &y.Host, &y.Type, &y.Detail};
    for (size_t i = 0; i < xs.size(); ++i) {
      const std::string_view p = *xs[i];
      const std::string_view q = *ys[i];
      const size_t n = std::min(p.size(), q.size());
      // Parts that differ within their common length decide at once.
      if (const int c = p.substr(0, n).compare(q.substr(0, n)); c != 0) return c < 0;
      if (p.size() != q.size()) {
        from = 2 * i;
        break;
      }
    }
  }
  const Chunks pa = ChunksOf(a);
  const Chunks pb = ChunksOf(b);
  if (const int c = CompareJoined(std::span(pa).subspan(from), std::span(pb).subspan(from));
      c != 0) {
    return c < 0;
  }
  return std::tie(*a.Source, a.Metric, a.Stat) < std::tie(*b.Source, b.Metric, b.Stat);
}

MetricKey KeyOf(std::shared_ptr<const records::SourceIDParts> source, std::string_view piped,
                size_t id_size) {
  const std::string_view rest = piped.substr(std::min(piped.size(), id_size + 1));
  MetricKey k;
  k.Source = std::move(source);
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
