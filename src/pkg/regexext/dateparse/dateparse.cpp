/*
 * Finds timestamps in a text with one automaton made from all scanner shapes, and turns each find
 * into a record. ParseAny keeps the longest match at a position and passes the row behind its rank
 * to StoreMatch, which adapts the layouts to the matched text. storeMatches builds the same record
 * for a given stretch, looking the row up by id. The row index and the scanner are built on first
 * use and only read afterwards.
 */
#include "pkg/regexext/dateparse/dateparse.h"

#include <unordered_map>

#include "pkg/regexext/dateparse/automaton.h"
#include "pkg/regexext/dateparse/format_parser.h"
#include "pkg/regexext/dateparse/layout_rows.h"
#include "pkg/regexext/dateparse/shapes.h"

namespace mv::dateparse {
namespace {

using internal::Dfa;
using internal::LayoutRow;

// The automaton of all scanner shapes, with the rows of the layout table behind its ranks.
struct Scanner {
  Dfa dfa;
  // Filled in the same pass as the shapes, so a rank from the automaton indexes it directly.
  // ParseAny reads the row without a null check, so every scanner id needs a row in the layout
  // table.
  std::vector<const LayoutRow*> rows;  // [rank]
};

// Gives null for an unknown id. The index is never freed, so it stays usable during static
// destruction; of rows with the same id, emplace keeps the first.
const LayoutRow* RowOf(std::string_view id) {
  static const auto* const kIndex = [] {
    auto* index = new std::unordered_map<std::string_view, const LayoutRow*>();
    for (const LayoutRow& row : internal::kLayoutRows) index->emplace(row.id, &row);
    return index;
  }();
  auto it = kIndex->find(id);
  return it == kIndex->end() ? nullptr : it->second;
}

// Built at its first use: a process whose framers never look for timestamps neither pays the
// start-up time nor keeps the automaton's memory.
const Scanner& TheScanner() {
  // Initialisation of a local static runs once, and other threads that arrive meanwhile wait for
  // it.
  static const Scanner* const kScanner = [] {
    auto* s = new Scanner();
    std::vector<internal::ReP> shapes;
    for (const std::string& id : internal::ScannerIds()) {
      shapes.push_back(internal::ShapeOf(id));
      s->rows.push_back(RowOf(id));
    }
    s->dfa = internal::BuildDfa(shapes);
    return s;
  }();
  return *kScanner;
}


void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

TimestampLex StoreMatch(int64_t ts, int64_t te, std::string_view data, std::string_view id,
                        const LayoutRow* row) {
  TimestampLex lex;
  lex.Ts = ts;
  lex.Te = te;
  // Relies on 0 <= ts <= te <= data.size(): a ts past the end makes substr throw, and a te below
  // ts wraps to a huge count that takes the rest of data.
  lex.Match.assign(data.substr(ts, te - ts));
  lex.matchIndex.assign(id);
  if (row == nullptr) return lex;
  lex.matchFormat.assign(row->format);
  lex.MatchLayouts.assign(row->layouts.begin(), row->layouts.begin() + row->layout_count);
  bool zone = row->format.find("ZZZ") != std::string_view::npos ||
              row->format.find("Z:Z") != std::string_view::npos;
  std::string_view first = row->layouts[0];
  // The first layout decides for the whole row; without a fraction or clock marker there is
  // nothing to adapt, and the match need not be parsed.
  if (first.find("SSS") == std::string_view::npos && first.find("m=") == std::string_view::npos) {
    lex.IsExpectingTimeZone = zone;
    return lex;
  }
  internal::FormatParts parts = internal::ParseFormatParts(lex.Match);
  if (parts.millisecond.found) {
    std::string suffix = ".";
    // One zero per digit: a fraction 123 at offsets 19 to 22 turns SSS into .000, and the point
    // goes into Match at 19. Te stays as it was, so Match is then one byte longer than Te - Ts.
    suffix.append(parts.millisecond.end - parts.millisecond.start, '0');
    for (std::string& layout : lex.MatchLayouts) ReplaceFirst(layout, "SSS", suffix);
    lex.Match.insert(parts.millisecond.start, 1, '.');
    // A fraction without a zone abbreviation sets the flag whatever the format says; otherwise the
    // format's answer stands.
    if (!parts.timezone.found) zone = true;
  }
  if (parts.monoclock.found) {
    // The offsets are those of the unchanged match, which the inserted point lies before.
    std::string_view mono =
        data.substr(ts + parts.monoclock.start, parts.monoclock.end - parts.monoclock.start);
    for (std::string& layout : lex.MatchLayouts) ReplaceFirst(layout, "m=", mono);
  }
  lex.IsExpectingTimeZone = zone;
  return lex;
}

}  // namespace

std::vector<TimestampLex> ParseAny(std::string_view text, bool first_only) {
  const Scanner& scanner = TheScanner();
  const Dfa& dfa = scanner.dfa;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const uint32_t* next = dfa.next.data();
  const int stride = dfa.num_classes;
  const uint8_t* cls = dfa.byte_class.data();
  const int16_t* accept = dfa.accept.data();
  const uint32_t* from_start = next + static_cast<size_t>(dfa.start) * stride;

  std::vector<TimestampLex> out;
  size_t pos = 0;
  while (pos < n) {
    // The first step is taken before any accept check, so an empty match never counts and each
    // find moves pos forward.
    uint32_t state = from_start[cls[bytes[pos]]];
    if (state == 0) {
      ++pos;
      continue;
    }
    size_t best_end = 0;
    int best_rank = -1;
    if (accept[state] >= 0) {
      best_end = pos + 1;
      best_rank = accept[state];
    }
    for (size_t i = pos + 1; i < n; ++i) {
      state = next[static_cast<size_t>(state) * stride + cls[bytes[i]]];
      if (state == 0) break;
      if (accept[state] >= 0) {
        // A later accept is a longer match and replaces the earlier one, even if its rank is
        // higher. With pos 4 and accepts after bytes 13 and 22, best_end goes from 14 to 23.
        best_end = i + 1;
        best_rank = accept[state];
      }
    }
    if (best_rank < 0) {
      // Moves on by one byte only, since a timestamp may start inside the bytes just read.
      ++pos;
      continue;
    }
    const LayoutRow* row = scanner.rows[best_rank];
    out.push_back(
        StoreMatch(static_cast<int64_t>(pos), static_cast<int64_t>(best_end), text, row->id, row));
    if (first_only) break;
    // Bytes read beyond the accepted end are scanned again, as the next find may start there.
    pos = best_end;
  }
  return out;
}

TimestampLex storeMatches(int64_t ts, int64_t te, std::string_view data, std::string_view id) {
  return StoreMatch(ts, te, data, id, RowOf(id));
}

// Values are written without quotes or escapes, so the text is for reading and cannot be split
// back reliably.
std::string TimestampLex::String() const {
  std::string s = "{Ts:" + std::to_string(Ts) + " Te:" + std::to_string(Te) + " Match:" + Match +
                  " matchIndex:" + matchIndex + " matchFormat:" + matchFormat + " MatchLayouts:[";
  for (size_t i = 0; i < MatchLayouts.size(); ++i) {
    if (i > 0) s += ' ';
    s += MatchLayouts[i];
  }
  s += "] IsExpectingTimeZone:";
  s += IsExpectingTimeZone ? "true" : "false";
  s += '}';
  return s;
}

}  // namespace mv::dateparse
