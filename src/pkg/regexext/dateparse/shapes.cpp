/*
 * Turns a date layout, found by its id and written in letter groups such as yyyy or MM, into an
 * expression tree that matches dates in that layout. ShapeOf fetches the layout,
 * SplitLetterPattern cuts it into groups and single characters, Group maps each piece to a
 * sub-expression, and the pieces are joined in order. The id travels along to Group because SSS
 * and zzz match differently for some layouts. ScannerIds separately lists the ids to scan for, and
 * ShapeOf does not consult that list.
 */
#include "pkg/regexext/dateparse/shapes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "pkg/regexext/dateparse/layouts.h"

namespace mv::dateparse::internal {
namespace {

// Longest first, so that a longer group wins over its prefix.
constexpr std::array<std::string_view, 25> kGroups = {
    "zzzz", "TH_ND", "AM_PM", "at_at", "AT_AT", "yyyy", "MMMM", "dddd", "ZZZZ",
    "MMM",  "ddd",   "SSS",   "ZZZ",   "Z:Z",   "'Z'",  "'T'",  "zzz",  "yy",
    "MM",   "dd",    "HH",    "hh",    "mm",    "ss",   "m=",
};

// For these ids SSS needs at least one digit and has no upper limit; for the others it takes zero
// to three. Ids are compared as text, so they must be written without leading zeros, as
// std::to_string produces them.
constexpr std::array<std::string_view, 21> kLongFractionIds = {
    "97",  "100", "102", "106", "108", "115", "117", "118", "119", "122", "123",
    "125", "127", "129", "131", "135", "137", "139", "141", "142", "146"};
constexpr std::array<std::string_view, 5> kThreeLetterZoneIds = {"2", "18", "61", "64", "66"};

// Ids that have a layout but are never produced: a bare time of day and bare dates, which would
// turn every clock reading or date in prose into a record start.
constexpr std::array<int, 6> kSkippedIds = {39, 93, 94, 103, 109, 112};
constexpr int kLastScannerId = 146;

ReP Word(std::string_view w) {
  // The first letter in either case, the rest as written (small).
  char first = w[0];
  // ASCII letters differ between cases only in bit 0x20: 'j' is 0x6A and 'J' is 0x4A. This holds
  // for letters only, and w must not be empty.
  char lower = static_cast<char>(first | 0x20);
  char upper = static_cast<char>(first & ~0x20);
  return Seq({Chars(std::string{lower, upper}), Str(w.substr(1))});
}

ReP Words(std::initializer_list<std::string_view> words) {
  std::vector<ReP> alts;
  for (std::string_view w : words) alts.push_back(Word(w));
  return Alt(std::move(alts));
}

ReP Literals(std::initializer_list<std::string_view> words) {
  std::vector<ReP> alts;
  for (std::string_view w : words) alts.push_back(Str(w));
  return Alt(std::move(alts));
}

ReP Sign() { return Chars("+-"); }
ReP Capital() { return Range('A', 'Z'); }
ReP Digits(int n) {
  std::vector<ReP> subs(n, Digit());
  return Seq(std::move(subs));
}

// One digit 1-9, or two digits 01 to max (max of 12 or 31).
ReP OneToMax(char max_tens, char max_units_at_max_tens) {
  // With '3' and '1' the branches cover 1-9, 01-09, 10-29 and 30-31, so neither 0 nor 00 matches.
  return Alt({Range('1', '9'), Seq({Chars("0"), Range('1', '9')}),
              Seq({Range('1', static_cast<char>(max_tens - 1)), Digit()}),
              Seq({Chars(std::string(1, max_tens)), Range('0', max_units_at_max_tens)})});
}

ReP Group(std::string_view g, std::string_view id) {
  if (g == "yyyy") return Year4();
  if (g == "yy") return Year2();
  if (g == "MM" || g == "hh") return OneToMax('1', '2');
  if (g == "dd") return OneToMax('3', '1');
  // Accepts 0-9, 00-19 and 20-23, so the leading zero is optional and 24 is rejected.
  if (g == "HH")
    return Alt({Digit(), Seq({Range('0', '1'), Digit()}), Seq({Chars("2"), Range('0', '3')})});
  if (g == "mm" || g == "ss") return Alt({Digit(), Seq({Range('0', '5'), Digit()})});
  if (g == "SSS") {
    if (HasLongFraction(id)) return Plus(Digit());
    return Alt({Empty(), Digit(), Digits(2), Digits(3)});
  }
  if (g == "ZZZZ") return Seq({Sign(), Digits(4)});
  if (g == "ZZZ") return Seq({Sign(), Digits(2)});
  if (g == "Z:Z") return Seq({Sign(), Digits(2), Chars(":"), Digits(2)});
  // Either a bare Z or a numeric offset in single quotes, such as '+0000'.
  if (g == "'Z'") return Alt({Chars("Z"), Seq({Chars("'"), Sign(), Digits(4), Chars("'")})});
  if (g == "zzz") {
    if (HasThreeLetterZone(id)) return Seq({Capital(), Capital(), Capital()});
    return Seq({Capital(), Capital(), Capital(), Opt(Capital())});
  }
  if (g == "zzzz") return Seq({Capital(), Capital(), Capital(), Capital()});
  if (g == "MMM") {
    return Words(
        {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"});
  }
  if (g == "MMMM") {
    return Words({"january", "february", "march", "april", "may", "june", "july", "august",
                  "september", "october", "november", "december"});
  }
  if (g == "ddd") return Words({"mon", "tue", "wed", "thu", "fri", "sat", "sun"});
  if (g == "dddd") {
    return Words({"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"});
  }
  if (g == "AM_PM") return Literals({"AM", "PM", "am", "pm"});
  if (g == "TH_ND") return Literals({"th", "nd", "st", "rd"});
  if (g == "at_at") return Str("at");
  if (g == "AT_AT") return Str("AT");
  if (g == "'T'") return Str("'T'");
  // The sign and the dot are required but the digits on both sides may be missing: m=+0.0123 and
  // m=+.5 both match.
  if (g == "m=") return Seq({Str("m="), Sign(), Star(Digit()), Chars("."), Star(Digit())});
  // One space in the layout accepts a run of spaces in the text. This test must stay ahead of the
  // single-character case below, which would demand exactly one.
  if (g == " ") return Plus(Chars(" "));
  if (g.size() == 1) return Str(g);
  // Reached only by a group of several characters without a branch above, so each new entry in
  // kGroups needs its own branch here.
  std::fprintf(stderr, "dateparse: unknown letter group %.*s\n", static_cast<int>(g.size()),
               g.data());
  std::abort();
}

// The numbers lo..hi written with exactly `width` digits, split on the leading digit so that the
// expression stays small: 1970..2099 becomes 19[7-9][0-9] | 20[0-9][0-9].
ReP NumberRange(int lo, int hi, int width) {
  // Ends the recursion. Callers must keep lo <= hi, with both fitting in width digits, because
  // each leading digit is turned into a character by adding it to '0'.
  if (width == 1) return Range(static_cast<char>('0' + lo), static_cast<char>('0' + hi));
  int unit = 1;
  for (int i = 1; i < width; ++i) unit *= 10;
  int lo_lead = lo / unit;
  int hi_lead = hi / unit;
  auto lead = [](int d) { return Range(static_cast<char>('0' + d), static_cast<char>('0' + d)); };
  if (lo_lead == hi_lead) return Seq({lead(lo_lead), NumberRange(lo % unit, hi % unit, width - 1)});
  std::vector<ReP> alts;
  // When the leading digits differ, the lowest one runs from lo's remainder up to all nines, the
  // highest from zero up to hi's remainder, and those between take any remainder. For 70..99 that
  // gives 7[0-9], [8-8][0-9] and 9[0-9].
  alts.push_back(Seq({lead(lo_lead), NumberRange(lo % unit, unit - 1, width - 1)}));
  if (hi_lead - lo_lead > 1) {
    alts.push_back(
        Seq({Range(static_cast<char>('0' + lo_lead + 1), static_cast<char>('0' + hi_lead - 1)),
             NumberRange(0, unit - 1, width - 1)}));
  }
  alts.push_back(Seq({lead(hi_lead), NumberRange(0, hi % unit, width - 1)}));
  return Alt(std::move(alts));
}

}  // namespace

ReP Year4() { return NumberRange(kMinYear4, kMaxYear4, 4); }
ReP Year2() { return Digits(2); }

std::vector<std::string> SplitLetterPattern(std::string_view pattern) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pattern.size()) {
    std::string_view rest = pattern.substr(i);
    // The first match in kGroups order wins, so dddd must come before ddd and dd. A character that
    // starts no group becomes a piece of its own: yyyy-MM gives yyyy, - and MM. Each pass
    // therefore consumes at least one character, and the pieces joined together reproduce the
    // pattern.
    auto it = std::find_if(kGroups.begin(), kGroups.end(),
                           [&](std::string_view g) { return rest.starts_with(g); });
    std::string_view g = it != kGroups.end() ? *it : rest.substr(0, 1);
    out.emplace_back(g);
    i += g.size();
  }
  return out;
}

const std::vector<std::string>& ScannerIds() {
  // Built once on first use and deliberately never freed, so the returned reference stays valid
  // through program exit. It holds 1 to 146 in ascending order minus the six skipped ids, 140 in
  // all.
  static const auto* const kIds = [] {
    auto* ids = new std::vector<std::string>();
    for (int i = 1; i <= kLastScannerId; ++i) {
      if (std::find(kSkippedIds.begin(), kSkippedIds.end(), i) == kSkippedIds.end()) {
        ids->push_back(std::to_string(i));
      }
    }
    return ids;
  }();
  return *kIds;
}

bool HasLongFraction(std::string_view id) {
  return std::find(kLongFractionIds.begin(), kLongFractionIds.end(), id) != kLongFractionIds.end();
}

bool HasThreeLetterZone(std::string_view id) {
  return std::find(kThreeLetterZoneIds.begin(), kThreeLetterZoneIds.end(), id) !=
         kThreeLetterZoneIds.end();
}

ReP ShapeOf(std::string_view id) {
  const auto& formats = formatByID();
  auto it = formats.find(std::string(id));
  // An id without a layout yields nullptr, which callers must check for.
  if (it == formats.end()) return nullptr;
  std::vector<ReP> subs;
  for (const std::string& g : SplitLetterPattern(it->second)) subs.push_back(Group(g, id));
  return Seq(std::move(subs));
}

}  // namespace mv::dateparse::internal
