#include "pkg/regexext/dateparse/dateparse.h"

namespace mv::dateparse {

std::vector<TimestampLex> ParseAny(std::string_view, bool) { return {}; }

TimestampLex storeMatches(int64_t ts, int64_t te, std::string_view data, std::string_view id) {
  TimestampLex lex;
  lex.Ts = ts;
  lex.Te = te;
  lex.Match = std::string(data.substr(ts, te - ts));
  lex.matchIndex = std::string(id);
  return lex;
}

std::string TimestampLex::String() const { return {}; }

std::map<std::string, ParsedFields> ParseFormat(std::string_view) { return {}; }

}  // namespace mv::dateparse
