// Any byte string: the finds lie inside the text, in order, without overlap, each record's match is
// its bytes (plus the one inserted point of an adapted fraction), and the first-only scan gives the
// first find of the full scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/regexext/dateparse/dateparse.h"
#include "pkg/regexext/dateparse/layouts.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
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
    Check(lex.Match.size() == found.size() || lex.Match.size() == found.size() + 1);
    Check(mv::dateparse::formatByID().count(lex.matchIndex) == 1);
    Check(lex.MatchLayouts.size() == mv::dateparse::layoutsByID().at(lex.matchIndex).size());
  }
  auto first = mv::dateparse::ParseAny(text, true);
  Check(first.size() == (all.empty() ? 0u : 1u));
  if (!first.empty()) Check(first[0] == all[0]);
  return 0;
}
