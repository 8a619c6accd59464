/*
 * Tests ParseAny from two sides: against written-out finds and against a second scanner in this
 * file that tries every shape by plain backtracking. Finds reduces ParseAny's records to offsets
 * and id, so both scanners yield comparable lists. The table cases hold both to the same expected
 * list, and generated texts hold them to each other. RefIds supplies the shapes for the reference
 * scan as well as for the generator, and its order decides ties. The last test reads sample logs
 * from disk and is skipped if they are absent.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/regexext/dateparse/dateparse.h"
#include "pkg/regexext/dateparse/layouts.h"

namespace mv::dateparse {
namespace {

struct Find {
  int64_t ts;
  int64_t te;
  std::string id;
  bool operator==(const Find&) const = default;
};

void PrintTo(const Find& f, std::ostream* os) {
  *os << "{" << f.ts << ", " << f.te << ", " << f.id << "}";
}

std::vector<Find> Finds(std::string_view text, bool first_only = false) {
  std::vector<Find> out;
  for (const TimestampLex& lex : ParseAny(text, first_only)) {
    out.push_back({lex.Ts, lex.Te, lex.matchIndex});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A reference scanner written straight from the matching rules: every shape is tried at every
// position by backtracking over its letter groups, and the longest end wins, ties to the earlier
// shape. Slow and plain on purpose; the automaton must agree with it byte for byte.

const std::vector<std::string>& RefIds() {
  // Order is part of the data: the index in this list is the tie-break rank in ReferenceScan, so
  // the ids must stay in numeric order. 146 numbers without the six skipped ones leave 140.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> v;
    for (int i = 1; i <= 146; ++i) {
      if (i == 39 || i == 93 || i == 94 || i == 103 || i == 109 || i == 112) continue;
      v.push_back(std::to_string(i));
    }
    return v;
  }();
  return ids;
}

bool In(std::string_view id, std::initializer_list<const char*> ids) {
  for (const char* x : ids) {
    if (id == x) return true;
  }
  return false;
}

bool RefLongFraction(std::string_view id) {
  // For these ids SSS takes one digit or more without an upper limit; for the rest it takes zero
  // to three. That is why 2021-03-14 15:09:26.5351 goes to 115 in full, while 21, with the same
  // letter pattern, would end after 535. With just .535 both reach the same end and 21 wins as the
  // earlier one.
  return In(id, {"97",  "100", "102", "106", "108", "115", "117", "118", "119", "122", "123",
                 "125", "127", "129", "131", "135", "137", "139", "141", "142", "146"});
}
// Ids whose zzz takes three letters and no more. 64 and 66 thus leave four-letter zones to 65 and
// 67: on CEST, 64 takes CES and then meets the T where the blank should be.
bool RefExactZone(std::string_view id) { return In(id, {"2", "18", "61", "64", "66"}); }

std::vector<std::string> RefGroups(std::string_view p) {
  // The first hit in this list wins, so a group must stand before its own prefixes: MMMM before
  // MMM before MM. With MM in front, MMMM would split into two MM groups.
  static const char* kGroups[] = {"TH_ND", "AM_PM", "at_at", "AT_AT", "yyyy", "MMMM", "dddd",
                                  "ZZZZ",  "zzzz",  "MMM",   "ddd",   "SSS",  "ZZZ",  "Z:Z",
                                  "'Z'",   "'T'",   "zzz",   "yy",    "MM",   "dd",   "HH",
                                  "hh",    "mm",    "ss",    "m="};
  std::vector<std::string> out;
  for (size_t i = 0; i < p.size();) {
    // A byte that begins no listed group is its own group; this also keeps g at one byte or more,
    // so the loop moves on.
    std::string g(1, p[i]);
    for (const char* cand : kGroups) {
      if (p.substr(i).starts_with(cand)) {
        g = cand;
        break;
      }
    }
    out.push_back(g);
    i += g.size();
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCap(char c) { return c >= 'A' && c <= 'Z'; }

// The number that the digits t[p, p+n) spell, or -1.
int Num(std::string_view t, size_t p, size_t n) {
  // Too short a rest is a miss, not an error. n is at most 4 in this file, so v cannot overflow.
  if (p + n > t.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(t[p + i])) return -1;
    v = v * 10 + (t[p + i] - '0');
  }
  return v;
}

// Lengths of a one- or two-digit number in [lo, hi] at p (the two-digit form may have a leading 0).
std::vector<size_t> Number12(std::string_view t, size_t p, int lo, int hi) {
  std::vector<size_t> out;
  // Both lengths may be valid, and the caller tries each. On 12 with the range 1 to 12 the result
  // is {1, 2}; on 05 it is {2}, since 0 is too low; on 60 with 0 to 59 it is {1}, the digit 6,
  // which is how 23:60 yields a find that ends after the 6.
  int one = Num(t, p, 1);
  if (one >= 0 && one >= lo && one <= hi) out.push_back(1);
  int two = Num(t, p, 2);
  if (two >= lo && two <= hi) out.push_back(2);
  return out;
}

std::vector<size_t> Names(std::string_view t, size_t p, std::initializer_list<const char*> names) {
  std::vector<size_t> out;
  for (std::string name : names) {
    if (p + name.size() > t.size()) continue;
    std::string_view s = t.substr(p, name.size());
    bool ok = (s[0] == name[0] || s[0] == name[0] + 32) && s.substr(1) == name.substr(1);
    if (ok) out.push_back(name.size());
  }
  return out;
}

std::vector<size_t> Exact(std::string_view t, size_t p, std::initializer_list<const char*> words) {
  std::vector<size_t> out;
  for (std::string_view w : words) {
    // p may equal t.size(), where substr gives an empty view; beyond that it would throw, so the
    // lengths handed out must not reach past the text.
    if (t.substr(p).starts_with(w)) out.push_back(w.size());
  }
  return out;
}

// Does not look at the byte after the n digits, so +01000 passes for n = 4 and the next group has
// to cope with the last 0.
bool SignDigits(std::string_view t, size_t p, size_t n) {
  return p < t.size() && (t[p] == '+' || t[p] == '-') && Num(t, p + 1, n) >= 0;
}

// Lists every length the group can take at p; an empty list means no match. The function does not
// choose: LongestEnd tries them all, so the order of the lengths does not matter. A length of 0
// occurs just for the short form of SSS.
std::vector<size_t> GroupLengths(const std::string& g, std::string_view id, std::string_view t,
                                 size_t p) {
  const size_t n = t.size();
  if (g == "yyyy") {
    int y = Num(t, p, 4);
    if (y >= 1970 && y <= 2099) return {4};
    return {};
  }
  if (g == "yy") return Num(t, p, 2) >= 0 ? std::vector<size_t>{2} : std::vector<size_t>{};
  if (g == "MM" || g == "hh") return Number12(t, p, 1, 12);
  if (g == "dd") return Number12(t, p, 1, 31);
  if (g == "HH") return Number12(t, p, 0, 23);
  if (g == "mm" || g == "ss") return Number12(t, p, 0, 59);
  if (g == "SSS") {
    std::vector<size_t> out;
    size_t k = 0;
    while (p + k < n && IsDigit(t[p + k])) ++k;
    // On the digits 12345 a long id offers {1, 2, 3, 4, 5} and a short one {0, 1, 2, 3}. The 0
    // lets 15:09:26. match with nothing after the point.
    if (RefLongFraction(id)) {
      for (size_t i = 1; i <= k; ++i) out.push_back(i);
    } else {
      for (size_t i = 0; i <= std::min<size_t>(k, 3); ++i) out.push_back(i);
    }
    return out;
  }
  if (g == "ZZZZ") return SignDigits(t, p, 4) ? std::vector<size_t>{5} : std::vector<size_t>{};
  if (g == "ZZZ") return SignDigits(t, p, 2) ? std::vector<size_t>{3} : std::vector<size_t>{};
  if (g == "Z:Z") {
    bool ok = SignDigits(t, p, 2) && p + 3 < n && t[p + 3] == ':' && Num(t, p + 4, 2) >= 0;
    return ok ? std::vector<size_t>{6} : std::vector<size_t>{};
  }
  if (g == "'Z'") {
    if (p < n && t[p] == 'Z') return {1};
    // The quoted offset is seven bytes: a quote at p, the sign at p + 1, four digits up to p + 5
    // and a quote at p + 6.
    if (p < n && t[p] == '\'' && SignDigits(t, p + 1, 4) && p + 6 < n && t[p + 6] == '\'') {
      return {7};
    }
    return {};
  }
  if (g == "zzz" || g == "zzzz") {
    size_t k = 0;
    while (p + k < n && IsCap(t[p + k])) ++k;
    std::vector<size_t> out;
    if (g == "zzzz") {
      if (k >= 4) out.push_back(4);
    } else {
      if (k >= 3) out.push_back(3);
      if (k >= 4 && !RefExactZone(id)) out.push_back(4);
    }
    return out;
  }
  if (g == "MMM") {
    return Names(
        t, p, {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"});
  }
  if (g == "MMMM") {
    return Names(t, p,
                 {"January", "February", "March", "April", "May", "June", "July", "August",
                  "September", "October", "November", "December"});
  }
  if (g == "ddd") return Names(t, p, {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"});
  if (g == "dddd") {
    return Names(t, p,
                 {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"});
  }
  if (g == "AM_PM") return Exact(t, p, {"AM", "PM", "am", "pm"});
  if (g == "TH_ND") return Exact(t, p, {"th", "nd", "st", "rd"});
  if (g == "at_at") return Exact(t, p, {"at"});
  if (g == "AT_AT") return Exact(t, p, {"AT"});
  if (g == "'T'") return Exact(t, p, {"'T'"});
  if (g == "m=") {
    if (!t.substr(p).starts_with("m=") || p + 2 >= n || (t[p + 2] != '+' && t[p + 2] != '-')) {
      return {};
    }
    size_t q = p + 3;
    while (q < n && IsDigit(t[q])) ++q;
    if (q >= n || t[q] != '.') return {};
    std::vector<size_t> out;
    ++q;
    // The point is required and ends the shortest form; each digit after it adds one more length:
    // m=+0.5 gives {5, 6}.
    out.push_back(q - p);
    while (q < n && IsDigit(t[q])) out.push_back(++q - p);
    return out;
  }
  if (g == " ") {
    std::vector<size_t> out;
    // One blank in a pattern matches a run of any length, tabs excluded. Offering each length
    // costs a branch per blank in LongestEnd, so long runs are slow here.
    for (size_t k = 1; p + k <= n && t[p + k - 1] == ' '; ++k) out.push_back(k);
    return out;
  }
  return (p < n && t[p] == g[0]) ? std::vector<size_t>{1} : std::vector<size_t>{};
}

// The longest end of groups[k..] matched from p, or -1.
long LongestEnd(const std::vector<std::string>& groups, size_t k, std::string_view id,
                std::string_view t, size_t p) {
  // All groups are used up, so p is the end of a full match; the text may go on after it.
  if (k == groups.size()) return static_cast<long>(p);
  long best = -1;
  // Trying just the longest length would miss matches: where the day follows the month directly,
  // as in 12_15:09:26, taking 12 as the month leaves no day, while month 1 and day 2 fit.
  for (size_t len : GroupLengths(groups[k], id, t, p)) {
    best = std::max(best, LongestEnd(groups, k + 1, id, t, p + len));
  }
  return best;
}

std::vector<Find> ReferenceScan(std::string_view t) {
  // The shapes lie at the same indexes as RefIds(), which the lookups by s and best_shape below
  // depend on. They are split once, since the scan runs for thousands of texts.
  static const std::vector<std::vector<std::string>> shapes = [] {
    std::vector<std::vector<std::string>> v;
    for (const std::string& id : RefIds()) v.push_back(RefGroups(formatByID().at(id)));
    return v;
  }();
  std::vector<Find> out;
  size_t p = 0;
  while (p < t.size()) {
    long best = -1;
    size_t best_shape = 0;
    for (size_t s = 0; s < shapes.size(); ++s) {
      long end = LongestEnd(shapes[s], 0, RefIds()[s], t, p);
      // end > best, not >=, keeps the earlier shape on a tie; end > p rules out an empty find,
      // which would leave p where it is.
      if (end > static_cast<long>(p) && end > best) {
        best = end;
        best_shape = s;
      }
    }
    if (best < 0) {
      ++p;
      continue;
    }
    out.push_back({static_cast<int64_t>(p), best, RefIds()[best_shape]});
    p = static_cast<size_t>(best);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct ScanCase {
  std::string text;
  std::vector<Find> finds;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, FindsAndAgreesWithReference) {
  // The list in the case is the judge for both scanners, so a failure shows which of them differs;
  // if both do, the case itself is the first suspect.
  const ScanCase& c = GetParam();
  EXPECT_EQ(Finds(c.text), c.finds);
  EXPECT_EQ(ReferenceScan(c.text), c.finds) << "the reference scanner disagrees with the case";
}

// In "at 9:05:07.12345 done" the time begins at 3, the point is byte 10 and id 40 takes at most
// three digits, so the find ends at 14 and the 45 is left over. In 2021-03-14 15:09:2x the seconds
// shrink to one digit instead of failing, which puts the end at 18.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ScanTest,
    testing::Values(
        ScanCase{"2021-03-14 15:09:26.535 hello", {{0, 23, "21"}}},
        ScanCase{"2021-03-14T15:09:26.535Z x 2021-03-14 15:09:26,535 end",
                 {{0, 24, "13"}, {27, 50, "16"}}},
        ScanCase{"xx2021-03-14 15:09:26yy2021-03-14 15:09:27", {{2, 21, "113"}, {23, 42, "113"}}},
        ScanCase{"Mar  4 15:09:26 host", {{0, 15, "9"}}},
        ScanCase{"[14/Mar/2021:15:09:26 +0100]", {{1, 27, "4"}}},
        // An empty fraction after the point; with a bare T the point is no part of the find.
        ScanCase{"2021-03-14 15:09:26. and", {{0, 20, "21"}}},
        ScanCase{"2021-03-14T15:09:26. and", {{0, 19, "138"}}},
        ScanCase{"at 9:05:07.12345 done", {{3, 14, "40"}}},
        // The year of the first find eats the start of the second timestamp.
        ScanCase{"Mar 14 15:09:26 2021-03-14 15:09:27", {{0, 20, "7"}}},
        ScanCase{"12021-03-14 15:09:26", {{1, 20, "113"}}},
        ScanCase{"Summar 14 15:09:26", {{3, 18, "9"}}},
        ScanCase{"2021-03-14 15:09:2x", {{0, 18, "113"}}},
        ScanCase{"2021-03-14 15:09:26 +0100 UTC m=+0.012345678", {{0, 44, "128"}}},
        ScanCase{"Sun Mar 14 15:09:26 CEST 2021", {{0, 29, "65"}}},
        ScanCase{"15:09:26; 2022-03-14 15:09:26; 2021-03-14\t15:09:26", {{10, 29, "113"}}}));

// Several rows show how a failed start leads to a later one. 2120 is no four-digit year in range,
// and neither 21 at byte 0 nor 12 at byte 1 is followed by a dash, so the first shape that fits
// begins at byte 2 with the two-digit year 20 and ends at 19. SUN likewise costs the find its
// weekday, and it begins at Mar.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ScanTest,
    testing::Values(
        ScanCase{"", {}}, ScanCase{"no timestamp here, only 15:09:26 and 2021-03-14", {}},
        // The shortest finds; a bare time of day is none.
        ScanCase{"1:2:3.", {{0, 6, "40"}}}, ScanCase{"1:2:3,", {{0, 6, "41"}}},
        ScanCase{"15:09:26", {}},
        // Cut off by the end of the text: found as far as a complete shape goes.
        ScanCase{"2021-03-14 15:0", {{0, 15, "114"}}}, ScanCase{"2021-03-14 15:", {}},
        // A run of blanks stands for one blank; a tab or a newline does not.
        ScanCase{"2021-03-14   5:09:26", {{0, 20, "113"}}}, ScanCase{"2021-03-14\t5:09:26", {}},
        ScanCase{"2021-03-14\n5:09:26", {}},
        // Years: four digits from 1970 to 2099, any two digits where the shape has two.
        ScanCase{"2120-03-14 15:09:26", {{2, 19, "30"}}},
        ScanCase{"2022-03-14 15:09:26", {{0, 19, "113"}}},
        ScanCase{"1970-01-01 00:00:00", {{0, 19, "113"}}},
        ScanCase{"2099-12-31 23:59:59", {{0, 19, "113"}}},
        ScanCase{"1969-12-31 23:59:59", {{2, 19, "30"}}},
        ScanCase{"2100-01-01 00:00:00", {{2, 19, "30"}}},
        ScanCase{"17/06/09 20:10:40 INFO", {{0, 17, "31"}}},
        // Ranges per field, no calendar.
        ScanCase{"2021-02-31 23:59:59", {{0, 19, "113"}}}, ScanCase{"2021-03-14 24:00:00", {}},
        // A minute or second of 60 is read as the one digit 6, giving a shorter find.
        ScanCase{"2021-03-14 23:60:00", {{0, 15, "114"}}},
        ScanCase{"2021-03-14 23:59:60", {{0, 18, "113"}}}, ScanCase{"2021-13-14 15:09:26", {}},
        // Names: capitals do not match, small letters do, also inside words.
        ScanCase{"SUN Mar 14 15:09:26 UTC 2021", {{4, 19, "9"}}},
        ScanCase{"sun mar 14 15:09:26 UTC 2021", {{0, 28, "64"}}},
        ScanCase{"2 May 2021 x", {{0, 10, "59"}}}, ScanCase{"2 March 2021 x", {{0, 12, "60"}}},
        ScanCase{"March 14th, 2021", {{0, 16, "78"}}},
        // Fractions: short ids stop after three digits unless a long id takes them all.
        ScanCase{"2021-03-14 15:09:26.5351", {{0, 24, "115"}}},
        ScanCase{"2021-03-14 15:09:26,5351", {{0, 24, "118"}}},
        ScanCase{"2021-03-14T15:09:26.5351Z", {{0, 25, "146"}}},
        ScanCase{"2021-03-14T15:09:26.535Z", {{0, 24, "13"}}},
        // Offsets with and without a colon.
        ScanCase{"2021-03-14 15:09:26 +01:00", {{0, 26, "124"}}},
        ScanCase{"2021-03-14 15:09:26 +0100", {{0, 25, "14"}}},
        ScanCase{"2021-03-14 15:09:26 +0100 -01", {{0, 29, "120"}}},
        // Zones of exactly three letters, and of three or four.
        ScanCase{"2021 Mar 14 15:09:26.535 CEST", {{0, 28, "2"}}},
        ScanCase{"Sun Mar 14 15:09:26 UTC 2021", {{0, 28, "64"}}},
        ScanCase{"Sun Mar 14 15:09:26 CET-0100 2021", {{0, 33, "66"}}},
        ScanCase{"Sun Mar 14 15:09:26 CEST-0100 2021", {{0, 34, "67"}}},
        ScanCase{"2021-03-14 15:09:26 CEST", {{0, 24, "130"}}},
        // Bytes above 0x7F are skipped; a find may begin right after one.
        ScanCase{"\xff"
                 "2021-03-14 15:09:26",
                 {{1, 20, "113"}}},
        ScanCase{"2021-03-14\xc3\xa9"
                 "15:09:26",
                 {}},
        ScanCase{"\xe2\x80\x94Mar 14 15:09:26\xe2\x80\x94", {{3, 18, "9"}}}));

TEST(ParseAnyTest, FirstOnlyStopsAfterTheFirstFind) {
  const std::string text =
      "a 2021-03-14 15:09:26 b\nc Mar 14 15:09:27 d\ne 14/Mar/2021:15:09:28 +0100 f";
  std::vector<Find> all = {{2, 21, "113"}, {26, 41, "9"}, {46, 72, "4"}};
  EXPECT_EQ(Finds(text, false), all);
  // The three finds have different ids and lie on separate lines, so this holds the short scan to
  // the very first of the full list, not merely to some single find.
  EXPECT_EQ(Finds(text, true), std::vector<Find>{all[0]});
  EXPECT_TRUE(Finds("", true).empty());
  EXPECT_TRUE(Finds("nothing at all", true).empty());
}

TEST(ParseAnyTest, LongRunsOfBlanksAndDigits) {
  // A run of blanks of any length stands for one blank of the shape.
  std::string blanks = "Mar" + std::string(5000, ' ') + "4 15:09:26";
  EXPECT_EQ(Finds(blanks), (std::vector<Find>{{0, static_cast<int64_t>(blanks.size()), "9"}}));
  // A long fraction takes every digit; the text around it is scanned on as usual.
  std::string digits = "2021-03-14 15:09:26." + std::string(5000, '7') + " Mar 14 15:09:26";
  // The stamp up to the point is 20 bytes, 5000 digits bring the end to 5020, and the blank there
  // puts Mar at 5021. These texts do not go through the reference scanner, which would try
  // thousands of lengths one by one.
  EXPECT_EQ(Finds(digits), (std::vector<Find>{{0, 5020, "115"}, {5021, 5036, "9"}}));
}

TEST(ParseAnyTest, ConcurrentCallsAgree) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "2021-03-14 15:09:26.535 +0100 CET m=+0.5 x Mar 14 15:09:26 y 14/Mar/2021:15:09:26 z\n";
  }
  const std::vector<TimestampLex> want = ParseAny(text);
  ASSERT_EQ(want.size(), 600u);
  // Sized before the threads start, so the references they hold stay valid; each thread writes its
  // own element, and the shared text is only read.
  std::vector<std::vector<TimestampLex>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &text] { g = ParseAny(text); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Every id that the scanner produces is reachable, from a text that spells its own layout with
// real values; this catches a shape lost or shadowed when the automaton is built.
TEST(ParseAnyTest, EveryScannerIdIsProduced) {
  struct Sample {
    const char* id;
    const char* text;
  };
  const Sample samples[] = {
      {"1", "2021-03-14'T'15:09:26*535+0100"},
      {"3", "Mar 14 15:09:26 +0100 2021"},
      {"5", "Mar 14, 2021 03:09:26 PM"},
      {"10", "2021-03-14'T'15:09:26+0100"},
      {"11", "2021-03-14T15:09:26+0100"},
      {"12", "2021-03-14'T'15:09:26.535'+0100'"},
      {"15", "2021-03-14 15:09:26+0100"},
      {"17", "2021/03/14*15:09:26"},
      {"18", "2021 Mar 14 15:09:26.535*CET"},
      {"20", "2021-03-14 15:09:26,535+0100"},
      {"22", "2021-03-14 15:09:26.535+0100"},
      {"23", "2021-03-14'T'15:09:26.535"},
      {"24", "2021-03-14'T'15:09:26"},
      {"25", "2021-03-14'T'15:09:26Z"},
      {"26", "2021-03-14*15:09:26:535"},
      {"27", "2021-03-14*15:09:26"},
      {"28", "21-03-14 15:09:26,535 +0100"},
      {"29", "21-03-14 15:09:26,535"},
      {"32", "210314 15:09:26"},
      {"33", "20210314 15:09:26.535"},
      {"34", "03/14/21*15:09:26"},
      {"35", "03/14/2021*15:09:26"},
      {"36", "03/14/2021*15:09:26*535"},
      {"37", "03/14/21 15:09:26 +0100"},
      {"38", "03/14/2021 15:09:26 +0100"},
      {"42", "14/Mar 15:09:26,535"},
      {"43", "14/Mar/2021:15:09:26"},
      {"44", "14/Mar/2021 15:09:26"},
      {"45", "14-Mar-2021 15:09:26"},
      {"46", "14-Mar-2021 15:09:26.535"},
      {"47", "14 Mar 2021 15:09:26"},
      {"48", "14 Mar 2021 15:09:26*535"},
      {"49", "0314_15:09:26"},
      {"50", "0314_15:09:26.535"},
      {"51", "03/14/2021 03:09:26 PM:535"},
      {"52", "03/14/2021 03:09:26 PM"},
      {"53", "Mar 14, 2021"},
      {"54", "Mar 14, '21"},
      {"55", "Mar. 14, '21"},
      {"56", "Mar. 14, 2021"},
      {"57", "Mar 14, 2021, 03:09:26 PM"},
      {"58", "14 Mar 21"},
      {"61", "Sun 14 Mar 2021 03:09:26 PM CET"},
      {"62", "Sun Mar 14 15:09:26 2021"},
      {"63", "Sun Mar 14 15:09:26 +0100 2021"},
      {"68", "March 14, 2021 at 3:09PM CET+01"},
      {"69", "March 14, 2021 AT 3:09PM CET+01"},
      {"70", "March 14, 2021, 15:09:26"},
      {"71", "March 14, 2021 3:09PM CET+01"},
      {"72", "March 14, 2021 15:09:26"},
      {"73", "March 14 2021 3:09PM CET+01"},
      {"74", "March 14 2021 3:09PM CET+0100"},
      {"75", "March 14 2021 15:09:26"},
      {"76", "March 14, 2021"},
      {"77", "March 14 2021"},
      {"79", "March 14th 2021"},
      {"80", "Sun, 14-Mar-21 15:09:26 CET"},
      {"81", "Sun, 14-Mar 2021 15:09:26 CET"},
      {"82", "Sunday, 14-Mar-21 15:09:26 CET"},
      {"83", "Sunday, 14 Mar 2021 15:09:26 +0100"},
      {"84", "14 Mar 2021, 15:09:26"},
      {"85", "14 Mar 2021, 15:09"},
      {"86", "14 Mar 2021 15:09"},
      {"87", "14 Mar 2021 15:09:26.535"},
      {"88", "14 Mar 2021, 15:09:26 CET"},
      {"89", "14 Mar 2021, 15:09:26 +0100"},
      {"90", "14-Mar-2021 15:09:26 +0100"},
      {"91", "14-Mar-21 15:09:26 +0100"},
      {"92", "2021-Mar-14"},
      {"95", "03/14/2021 15:09:26"},
      {"96", "03/14/2021 15:09"},
      {"97", "03/14/2021 15:09:26.535"},
      {"98", "03:14:2021 15:09:26"},
      {"99", "03:14:2021 15:09"},
      {"100", "03:14:2021 15:09:26.535"},
      {"101", "03/14/2021 15:09 PM"},
      {"102", "03/14/2021 15:09:26.535 PM"},
      {"104", "2021/03/14 15:09"},
      {"105", "2021/03/14 15:09:26"},
      {"106", "2021/03/14 15:09:26.535"},
      {"107", "2021/03/14 15:09:26 PM"},
      {"108", "2021/03/14 15:09:26.535 PM"},
      {"110", "14-Mar-21"},
      {"111", "14-Mar-2021"},
      {"116", "2021-03-14 15:09:26 PM"},
      {"117", "2021-03-14 15:09:26.5351 PM"},
      {"119", "2021-03-14 15:09:26.535 +0100"},
      {"121", "2021-03-14 15:09:26 +0100 +0100"},
      {"122", "2021-03-14 15:09:26.535 +0100 +01"},
      {"123", "2021-03-14 15:09:26.535 +0100 +0100"},
      {"125", "2021-03-14 15:09:26.535 +01:00"},
      {"126", "2021-03-14 15:09:26 +0100 CET"},
      {"127", "2021-03-14 15:09:26.535 +0100 CET"},
      {"129", "2021-03-14 15:09:26.535 +0100 CET m=+0.5"},
      {"131", "2021-03-14 15:09:26.535 CET"},
      {"132", "2021-03-14 15:09:26+01:00"},
      {"133", "2021:03:14 15:09:26+01:00"},
      {"134", "14:03:2021 15:09:26+01:00"},
      {"135", "2021-03-14 15:09:26.535+01:00 CET"},
      {"136", "2021-03-14 15:09:26 +01:00 CET"},
      {"137", "2021-03-14 15:09:26.535 +01:00 CET"},
      {"139", "2021-03-14T15:09:26.535"},
      {"140", "2021-03-14T15:09:26+01:00"},
      {"141", "2021-03-14T15:09:26.535+01:00"},
      {"142", "2021-03-14T15:09:26.535+0100"},
      {"143", "2021-03-14T15:09+0100"},
      {"144", "2021-03-14T15:09Z"},
      {"145", "2021-03-14T15:09:26Z"},
  };
  std::vector<std::string> produced;
  for (const Sample& s : samples) {
    std::vector<Find> f = Finds(s.text);
    // One find that covers the whole text: a shape that ends early or loses to another id fails
    // here. The reference scanner must agree, so an unfit sample shows as well.
    std::vector<Find> want = {{0, static_cast<int64_t>(std::string_view(s.text).size()), s.id}};
    EXPECT_EQ(f, want) << s.text;
    EXPECT_EQ(ReferenceScan(s.text), want) << s.text;
    produced.push_back(s.id);
  }
  // Ids covered by the other tables of this file.
  for (const char* id : {"2",   "4",   "6",   "7",   "8",   "9",   "13",  "14",  "16",  "19", "21",
                         "30",  "31",  "40",  "41",  "59",  "60",  "64",  "65",  "66",  "67", "78",
                         "113", "114", "115", "118", "120", "124", "128", "130", "138", "146"}) {
    produced.push_back(id);
  }
  // set_difference needs both lists sorted by the same order; here that is string order, where 10
  // comes before 2. Repeated entries in produced do no harm.
  std::sort(produced.begin(), produced.end());
  std::vector<std::string> all = RefIds();
  std::sort(all.begin(), all.end());
  std::vector<std::string> missing;
  std::set_difference(all.begin(), all.end(), produced.begin(), produced.end(),
                      std::back_inserter(missing));
  EXPECT_THAT(missing, testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Randomized comparison against the reference scanner.

class TextGenerator {
 public:
  explicit TextGenerator(uint64_t seed) : rng_(seed) {}

  std::string Text() {
    std::string out;
    int segments = Uniform(1, 6);
    for (int i = 0; i < segments; ++i) {
      // Of six equally likely draws one is noise, one a cut-off timestamp and four a timestamp
      // that may be mutated. Segments are joined without a fixed separator, so the end of one can
      // run into the start of the next.
      switch (Uniform(0, 5)) {
        case 0:
          out += Noise(Uniform(0, 12));
          break;
        case 1:
          out += Cut(Timestamp());
          break;
        default:
          out += Mutate(Timestamp());
      }
      if (Uniform(0, 2) == 0) out += Noise(Uniform(0, 3));
    }
    return out;
  }

 private:
  // The sequence of mt19937_64 is fixed by the standard but the mapping done by
  // uniform_int_distribution is not, so another standard library can generate other texts from the
  // same seed.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T, size_t N>
  const T& Pick(const T (&arr)[N]) {
    return arr[Uniform(0, N - 1)];
  }

  std::string Noise(int n) {
    static const char kChars[] = "0123456789  :-/.,*_'T+ZzaAmMpPtThnsdr=\t\n\x80\xff";
    std::string s;
    // sizeof counts the closing NUL, so - 2 gives the last real index and no NUL is drawn. The
    // blank stands twice in the list and comes up twice as often as a digit.
    for (int i = 0; i < n; ++i) s += kChars[Uniform(0, sizeof(kChars) - 2)];
    return s;
  }

  std::string Digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + Uniform(0, 9));
    return s;
  }

  // A number in [lo, hi], mostly, with one or two digits; sometimes just out of range.
  std::string Field(int lo, int hi) {
    // One draw in ten ignores the range, which brings in values such as 60 for minutes or 0 for a
    // month.
    int v = Uniform(0, 9) == 0 ? Uniform(0, 99) : Uniform(lo, hi);
    char buf[8];
    std::snprintf(buf, sizeof buf, Uniform(0, 1) ? "%02d" : "%d", v);
    return buf;
  }

  std::string Letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('A' + Uniform(0, 25));
    return s;
  }

  std::string Name(std::initializer_list<const char*> names) {
    std::vector<std::string> v(names.begin(), names.end());
    std::string s = v[Uniform(0, static_cast<int>(v.size()) - 1)];
    // One name in ten gets a small first letter, which still matches, and one in ten a capital
    // last letter, which turns Mar into MaR and must not match.
    int r = Uniform(0, 9);
    if (r == 0) s[0] = static_cast<char>(s[0] | 0x20);
    if (r == 1) s[s.size() - 1] = static_cast<char>(s[s.size() - 1] & ~0x20);
    return s;
  }

  // Writes one letter group, on purpose not always a valid one: offsets can get a digit too few or
  // too many, zones two to five letters, and years run from 1960 to 2110. What the right finds are
  // is left to ReferenceScan.
  std::string Group(const std::string& g) {
    if (g == "yyyy") {
      static const char* kYears[] = {"2021", "2020", "1970", "2099",
                                     "1969", "2100", "2120", "2005"};
      return Uniform(0, 3) == 0 ? Pick(kYears) : std::to_string(Uniform(1960, 2110));
    }
    if (g == "yy") return Digits(2);
    if (g == "MM" || g == "hh") return Field(1, 12);
    if (g == "dd") return Field(1, 31);
    if (g == "HH") return Field(0, 23);
    if (g == "mm" || g == "ss") return Field(0, 59);
    if (g == "SSS") return Digits(Uniform(0, 6));
    if (g == "ZZZZ") return std::string(1, "+-"[Uniform(0, 1)]) + Digits(Uniform(3, 5));
    if (g == "ZZZ") return std::string(1, "+-"[Uniform(0, 1)]) + Digits(Uniform(1, 3));
    if (g == "Z:Z") return std::string(1, "+-"[Uniform(0, 1)]) + Digits(2) + ":" + Digits(2);
    if (g == "'Z'") return Uniform(0, 1) ? "Z" : "'+" + Digits(4) + "'";
    if (g == "zzz" || g == "zzzz") return Letters(Uniform(2, 5));
    if (g == "MMM") {
      return Name(
          {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"});
    }
    if (g == "MMMM") return Name({"January", "May", "June", "September", "December"});
    if (g == "ddd") return Name({"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"});
    if (g == "dddd") return Name({"Monday", "Wednesday", "Sunday"});
    if (g == "AM_PM") return Name({"AM", "PM", "am", "pm"});
    if (g == "TH_ND") return Name({"th", "nd", "st", "rd"});
    if (g == "at_at") return "at";
    if (g == "AT_AT") return "AT";
    if (g == "'T'") return "'T'";
    if (g == "m=") {
      return std::string("m=") + "+-"[Uniform(0, 1)] + Digits(Uniform(0, 2)) + "." +
             Digits(Uniform(0, 9));
    }
    if (g == " ") return std::string(Uniform(0, 5) == 0 ? 2 : 1, ' ');
    return g;
  }

  std::string Timestamp() {
    const std::vector<std::string>& ids = RefIds();
    const std::string& id = ids[Uniform(0, static_cast<int>(ids.size()) - 1)];
    std::string s;
    for (const std::string& g : RefGroups(formatByID().at(id))) s += Group(g);
    return s;
  }

  std::string Cut(const std::string& s) { return s.substr(0, Uniform(0, s.size())); }

  std::string Mutate(std::string s) {
    // The empty check must come first: size() - 1 would wrap and give Uniform an upper limit below
    // the lower one. Two in three texts pass unchanged.
    if (s.empty() || Uniform(0, 2) != 0) return s;
    size_t at = Uniform(0, s.size() - 1);
    switch (Uniform(0, 2)) {
      case 0:
        s.erase(at, 1);
        break;
      case 1:
        s.insert(at, Noise(1));
        break;
      default:
        s[at] = Noise(1)[0];
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(ParseAnyTest, AgreesWithReferenceOnGeneratedTexts) {
  TextGenerator gen(20210314);
  // Counted so that the test cannot pass on texts without timestamps; more than 1300 of the 2000
  // must have a find.
  int with_finds = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string text = gen.Text();
    std::vector<Find> want = ReferenceScan(text);
    ASSERT_EQ(Finds(text), want) << "text: \"" << text << "\"";
    if (!want.empty()) ++with_finds;
  }
  // The generator must actually exercise the finds, not only the misses.
  EXPECT_GT(with_finds, 1300);
}

// ---------------------------------------------------------------------------------------------
// Real logs nobody here wrote: every line begins with its dataset's timestamp.

std::vector<std::string> ReadLines(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened yields no lines, which
  // the line count check in the caller then reports.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs one past the last byte so that a last line without a newline is kept. Empty pieces are
  // dropped, so a CR LF pair ends one line and adds no empty one.
  for (size_t i = 0; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == '\n' || all[i] == '\r') {
      if (i > start) lines.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

TEST(ParseAnyTest, FindsTheLeadingTimestampOfLoghubLines) {
  const std::string dir = MV_LOGHUB_DIR;
  // One file stands for the whole set: without it the test is skipped, but once it is there a
  // missing file of another dataset is a failure.
  std::ifstream probe(dir + "/Linux/Linux_2k.log");
  if (!probe) GTEST_SKIP() << "Loghub samples not found in " << dir;
  struct Dataset {
    const char* name;
    int64_t ts;  // where the leading timestamp begins
    int64_t te;  // where it ends, or -1 when its shape is outside the table
    const char* id;
  };
  const Dataset datasets[] = {
      {"Apache", 1, 25, "62"},     // [Sun Dec 04 04:47:44 2005]
      {"Linux", 0, 15, "9"},       // Jun 14 15:16:01
      {"OpenSSH", 0, 15, "9"},     // Dec 10 06:55:46
      {"Spark", 0, 17, "31"},      // 17/06/09 20:10:40
      {"Zookeeper", 0, 23, "16"},  // 2015-07-29 17:41:44,747
      {"BGL", 2, -1, ""},          // 1117838570 2005.06.03 ... 2005-06-03-15.42.50.675872
      {"HDFS", 0, -1, ""},         // 081109 203615
      {"HealthApp", 0, -1, ""},    // 20171223-22:15:29:606
  };
  for (const Dataset& d : datasets) {
    std::vector<std::string> lines = ReadLines(dir + "/" + d.name + "/" + d.name + "_2k.log");
    ASSERT_GT(lines.size(), 1000u) << d.name;
    int bad = 0;
    for (const std::string& line : lines) {
      std::vector<TimestampLex> all = ParseAny(line);
      bool at_start = !all.empty() && all[0].Ts == d.ts;
      // With te below 0 a line passes if it has no find or its first find begins somewhere other
      // than ts; finds further on are allowed. Otherwise start, end and id of the first find must
      // all match.
      bool ok = d.te < 0 ? !at_start : at_start && all[0].Te == d.te && all[0].matchIndex == d.id;
      // bad counts every failing line, but just the first three are printed, so a broken shape
      // does not flood the output.
      if (!ok && ++bad <= 3) {
        ADD_FAILURE() << d.name << ": " << line
                      << (all.empty() ? std::string(" (no find)") : " -> " + all[0].String());
      }
    }
    EXPECT_EQ(bad, 0) << d.name << " lines of " << lines.size();
  }
}

}  // namespace
}  // namespace mv::dateparse
