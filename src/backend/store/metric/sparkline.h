// A small SVG line chart of a series of metric points, for the backend's views of what the
// repository stored.
//
// Values at the same time are summed; the first and the last time are left out (they are
// usually partial windows); times run in units of 10 s and values in percent of the largest
// sum. Stateless; safe from any thread.
#pragma once

#include <ostream>
#include <span>

#include "backend/core/records.h"
#include "base/task/context.h"

namespace mv::metric {

// Writes the chart, or the "no data" document when fewer than two times remain or no sum is
// above 0. Errors of `out` are not reported.
void GenerateSVG(const base::ContextPtr& ctx, std::ostream& out,
                 std::span<const core::DataPoint> points, int width, int height);

}  // namespace mv::metric
