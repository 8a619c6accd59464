/*
 * Draws a series as SVG line segments. Points are summed per time in an ordered map, the two outer
 * times are cut off, and the rest is scaled to 10 s units across and percent of the largest sum
 * down. Coordinates are written as integers in that small space, and the group's scale transform
 * stretches them to the requested size.
 */
#include "backend/store/metric/sparkline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "base/sprintf.h"
#include "pkg/span/span.h"

namespace mv::metric {
namespace {

constexpr double kTimeUnit = 1e10;  // 10 s in nanoseconds

// The integer part, cut toward zero, held within int range (NaN gives 0).
long long Truncate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<long long>(std::clamp(std::trunc(v), -kMax, kMax));
}

void Start(std::ostream& out, int width, int height) {
  out << "<?xml version=\"1.0\"?>\n"
      << "<svg width=\"" << width << "\" height=\"" << height
      << "\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
}

}  // namespace

void GenerateSVG(const base::ContextPtr& ctx, std::ostream& out,
                 std::span<const core::DataPoint> points, int width, int height) {
  const base::SysTime start = base::RealClock().Now();
  std::map<int64_t, double> sums;  // ordered by time
  for (const core::DataPoint& p : points) sums[p.Nanosec] += p.Val;
  std::vector<std::pair<int64_t, double>> kept;
  // With two times or fewer, nothing would lie between the ends, so `kept` stays empty and the "no
  // data" branch follows.
  if (sums.size() > 2) kept.assign(std::next(sums.begin()), std::prev(sums.end()));
  double max = 0;
  for (const auto& [t, v] : kept) max = std::max(max, v);

  Start(out, width, height);
  // Also guards the divisions below: y divides by `max`, and a single kept time would make tn - t0
  // zero.
  if (max == 0 || kept.size() < 2) {
    out << "<title>no data</title>\n</svg>\n";
    span::Track(ctx, "MetricRepo.GenerateSVG", start);
    return;
  }
  const double t0 = static_cast<double>(kept.front().first) / kTimeUnit;
  const double tn = static_cast<double>(kept.back().first) / kTimeUnit;
  // For width 200, height 50 and times two units apart this gives scale(100,0.5).
  out << "<g transform=\""
      << base::Sprintf("scale(%g,%g)", static_cast<double>(width) / (tn - t0),
                       static_cast<double>(height) / 100)
      << "\">\n";
  auto x = [t0](int64_t t) { return Truncate(static_cast<double>(t) / kTimeUnit - t0); };
  // SVG's y axis points down, so the largest sum lands at 0 and a zero sum at 100. With a maximum
  // of 4, a sum of 1 gives 75.
  auto y = [max](double v) { return Truncate(100 - v / max * 100); };
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    const auto& [ta, va] = kept[i];
    const auto& [tb, vb] = kept[i + 1];
    out << base::Sprintf(
        "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" style=\"fill:none;stroke:#00db63\" />\n",
        x(ta), y(va), x(tb), y(vb));
  }
  out << "</g>\n</svg>\n";
  span::Track(ctx, "MetricRepo.GenerateSVG", start);
}

}  // namespace mv::metric
