// Timestamp scanner: finds the timestamps of the known layouts (layouts.h) in any text.
//
// The buffered multi-line framer of pkg/line calls ParseAny on every chunk in auto mode and reads
// the start offsets of the finds to decide where records begin. All functions here are pure: they
// keep no state between calls and only read tables that are built once and never change, so any
// number of threads may call them at once without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv::dateparse {

// One timestamp found in a text. Fields are printed in this order by String(), which the framer's
// trace lines use.
struct TimestampLex {
  int64_t Ts = 0;           // offset of the first byte of the find in the scanned text
  int64_t Te = 0;           // offset one past its last byte; Ts <= Te
  std::string Match;        // the bytes [Ts, Te); one byte longer when a fraction was adapted
  std::string matchIndex;   // layout id, a key of formatByID() and layoutsByID()
  std::string matchFormat;  // the id's letter pattern
  std::vector<std::string> MatchLayouts;  // the id's layouts, adapted to the match
  bool IsExpectingTimeZone = false;

  // The record with the name of each field before its value, e.g.
  // {Ts:0 Te:19 Match:2021-03-14 15:09:26 matchIndex:113 ...}.
  std::string String() const;

  bool operator==(const TimestampLex&) const = default;
};

// Finds the timestamps in text, left to right: at each position the longest stretch that one of
// the scanner's layouts matches (ties go to the earlier layout), then on behind it. With
// first_only set the scan ends after the first find. Offsets count bytes; finds never overlap and
// come in the order of the text. Never fails; a text without timestamps gives an empty list.
std::vector<TimestampLex> ParseAny(std::string_view text, bool first_only = false);

// Builds the record of the find [ts, te) of layout `id` in data, adapting the id's layouts to the
// fraction digits and monotonic clock reading found in the match. Preconditions (kept by
// ParseAny): 0 <= ts <= te <= data.size(). An unknown id gives a record with no format and no
// layouts.
TimestampLex storeMatches(int64_t ts, int64_t te, std::string_view data, std::string_view id);

// One part found by ParseFormat: its bytes and their offsets in the parsed text.
struct ParsedFields {
  std::string val;
  int64_t start = 0;
  int64_t end = 0;

  bool operator==(const ParsedFields&) const = default;
};

// Splits the text of one matched timestamp into the parts "Millisecond" (the fraction digits),
// "Timezone" (a zone abbreviation) and "Monoclock" (a monotonic clock reading such as
// m=+0.000123456). Reads from the first byte while the bytes read still begin one of the shapes it
// knows and returns what it recorded; never fails.
std::map<std::string, ParsedFields> ParseFormat(std::string_view text);

}  // namespace mv::dateparse
