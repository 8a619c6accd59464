/*
 * Compares the exact text of both span lines with a table, then calls the logging wrappers with
 * mixed argument types so that their templates are compiled.
 */
#include "pkg/span/span.h"

#include <gtest/gtest.h>

namespace mv::span {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(SpanTest, LinesCarryTruncatedMillisSuccessAndExtras) {
  base::Status ok = base::Ok();
  base::Status bad = base::Fail("x");
  struct Case {
    std::string line;
    std::string want;
  };
  // 12999 µs is just short of 13 ms, so the first row tells truncation from rounding. Rows without
  // extras expect a trailing space.
  const Case cases[] = {
      {TrackLine("write", microseconds(12999), {}), "Operation:write latency:12ms "},
      {TrackLine("write", milliseconds(3), {"a", "b"}), "Operation:write latency:3ms a, b"},
      {TrackWithErrorLine("q", milliseconds(1), nullptr, {}),
       "Operation:q latency:1ms success:true "},
      {TrackWithErrorLine("q", milliseconds(1), &ok, {"z"}),
       "Operation:q latency:1ms success:true z"},
      {TrackWithErrorLine("q", milliseconds(1), &bad, {}),
       "Operation:q latency:1ms success:false "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want);
  // The logging wrappers must accept any context and word types.
  const int ctx = 0;
  Track(ctx, "op", base::RealClock().Now(), "w", std::string("v"));
  // With no words the pack is empty and must still form a vector.
  TrackWithError(ctx, "op", base::RealClock().Now(), &bad);
}

}  // namespace
}  // namespace mv::span
