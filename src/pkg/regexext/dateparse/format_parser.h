// The format parser's result without the map, for storeMatches, which runs it on every find of a
// layout with a fraction or a monotonic clock reading.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv::dateparse::internal {

struct Part {
  bool found = false;
  int64_t start = 0;
  int64_t end = 0;
};

struct FormatParts {
  Part millisecond;
  Part timezone;
  Part monoclock;
};

// Offsets of the parts of text; the value of a part is text[start, end).
FormatParts ParseFormatParts(std::string_view text);

}  // namespace mv::dateparse::internal
