// Any byte string: the finds lie inside the text, in order, without overlap, each record's match is
// its bytes (plus one point inserted right before the fraction digits), the first-only scan gives
// the first find of the full scan, and every part the format parser reports is the bytes at its
// offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_seeds.h"
#include "pkg/regexext/dateparse/dateparse.h"
#include "pkg/regexext/dateparse/layouts.h"

// Log lines with timestamps of the common families: ISO 8601 with fractions and zones, syslog,
// web-server logs, US and European dates, epoch counts, month names, two stamps on one line.
MV_FUZZ_SEEDS("2024-01-02T03:04:05.123456789Z INFO started",
              "2024-01-02 03:04:05,123 +0200 [main] ERROR failed",
              "Jan  5 01:02:03 host sshd[12]: accepted",
              "127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326",
              "01/02/2006 15:04:05.000 PM something", "02.01.2006 15:04 note",
              "ts=1700000000.123 msg=x", "Mon Jan 2 15:04:05 MST 2006 then 2006-01-02",
              "20240102T030405Z", "12:30:45.678 only a time", "Tuesday, 02-Jan-06 15:04:05 UTC")

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckParts(std::string_view text) {
  for (const auto& [name, part] : mv::dateparse::ParseFormat(text)) {
    Check(name == "Millisecond" || name == "Timezone" || name == "Monoclock");
    Check(0 <= part.start && part.start < part.end &&
          part.end <= static_cast<int64_t>(text.size()));
    Check(part.val == text.substr(part.start, part.end - part.start));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto all = mv::dateparse::ParseAny(text, false);
  int64_t prev_end = 0;
  for (const auto& lex : all) {
    Check(0 <= lex.Ts && lex.Ts < lex.Te && lex.Te <= static_cast<int64_t>(size));
    Check(lex.Ts >= prev_end);
    prev_end = lex.Te;
    std::string_view found = text.substr(lex.Ts, lex.Te - lex.Ts);
    for (unsigned char c : found) Check(c < 0x80);
    auto parts = mv::dateparse::ParseFormat(found);
    auto ms = parts.find("Millisecond");
    if (lex.Match.size() == found.size()) {
      Check(lex.Match == found);
    } else {
      Check(ms != parts.end());
      std::string adapted(found.substr(0, ms->second.start));
      adapted += '.';
      adapted += found.substr(ms->second.start);
      Check(lex.Match == adapted);
    }
    Check(mv::dateparse::formatByID().count(lex.matchIndex) == 1);
    Check(lex.MatchLayouts.size() == mv::dateparse::layoutsByID().at(lex.matchIndex).size());
  }
  CheckParts(text);
  auto first = mv::dateparse::ParseAny(text, true);
  Check(first.size() == (all.empty() ? 0u : 1u));
  if (!first.empty()) Check(first[0] == all[0]);
  return 0;
}
