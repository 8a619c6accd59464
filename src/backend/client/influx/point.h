// Points of the time-series service and their line-protocol text.
//
// The metric repository builds one `Point` per metric value and the time-series client encodes a
// batch of them into one write body. A point only views its texts: they belong to the caller and
// must stay alive and unchanged until the write that takes the point returned. Encoding is a pure
// function, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::influx {

struct Tag {
  std::string_view Key;
  std::string_view Value;
};

// One measurement with one floating-point field at a time in nanoseconds since the Unix epoch.
struct Point {
  std::string_view Measurement;
  // Written in ascending key order whatever their order here; tags with an empty key or value
  // are left out (line protocol has no form for them).
  std::vector<Tag> Tags;
  std::string_view FieldKey = "value";
  double Value = 0;
  int64_t Time = 0;
};

// What became of a batch: how many points made it into the text, and the first one that could
// not, with the reason, for the caller's one warning.
struct EncodeReport {
  int encoded = 0;
  int left_out = 0;
  std::string first_left_out;  // its measurement
  std::string reason;
};

// Appends one line per point to `out`, each ending in "\n". A point the line protocol cannot
// carry exactly is left out: a value that is not finite, an empty measurement or one starting
// with "#" (the service would take the line for a comment), a line break in the measurement or a
// tag, or a backslash the service would read as escaping the separator after it (at the end of a
// text, or an odd run of them just before a comma, blank or "=").
EncodeReport AppendLines(std::span<const Point> points, std::string& out);

// The reason `p` cannot be written, or empty when it can.
std::string_view Unencodable(const Point& p);

}  // namespace mv::influx
