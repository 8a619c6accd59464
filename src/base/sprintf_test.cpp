/*
 * Pins the exact text that the formatting functions produce, byte for byte. Most tests build a
 * table of rows whose actual text is computed while the table is being built, then hand it to a
 * shared loop that compares the rows one by one. Time tests run in a fixture that saves and
 * restores the process's TZ variable, because local-time output depends on it. The last two tests
 * work differently: one takes its expected text from snprintf, the other calls the engine directly
 * with prebuilt argument records to check its size limit.
 */
#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

namespace mv::base {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string want;
};

// Uses the non-fatal EXPECT_EQ, so one run reports every mismatching row instead of stopping at
// the first. The case number counts from zero within the table, so inserting a row shifts the
// numbers of those after it.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Rows sit on both sides of each switch to exponent form. With %g an explicit precision moves the
// upper switch: 1234.5678 has decimal exponent 3, which is not below the precision 3 of "%.3g", so
// it prints as 1.23e+03, while 100.0 with exponent 2 stays plain. A precision of 0 counts as one
// significant digit, hence 1e+02 for 123.
TEST(SprintfTest, FloatsInShortestFormWithExponentRule) {
  ExpectAll({
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 2.5e-05), "2.5e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},  // exponent -4 stays plain
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 123456.0), "123456"},  // exponent 5 stays plain
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", -1234567.0), "-1.234567e+06"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Sprintf("%v", 0.1f), "0.1"},  // float32 digits, not the widened double's
      {Sprintf("%g", 1e6), "1e+06"},
      {Sprintf("%g", 3.25), "3.25"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%f", 3.0), "3.000000"},
      {Sprintf("%f", 1e6), "1000000.000000"},
      {Sprintf("%.2f", 2.675), "2.67"},  // the binary value is below 2.675
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%.0f", 2.5), "2"},  // round half to even
      {Sprintf("%.3f", -0.0005), "-0.001"},
      {Sprintf("%.1f", 99.95), "100.0"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%.3g", 1234.5678), "1.23e+03"},
      {Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {Sprintf("%-8.2f|", 3.14159), "3.14    |"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%5.1f", std::numeric_limits<double>::infinity()), " +Inf"},
      {Sprintf("%05v", std::nan("")), "  NaN"},  // no zero padding for NaN
      {Sprintf("%E %G", 1234.5678, 1e-10), "1.234568E+03 1E-10"},
      {Sprintf("%.0g", 123.0), "1e+02"},
      {Sprintf("%.3g", 100.0), "100"},
  });
  // Wider than the fast path's buffer: still exact.
  std::string wide = Sprintf("%.100f", 1e300);
  EXPECT_EQ(wide.size(), 402u);  // 301 digits, the point, 100 decimals
  // 1e300 has no exact double, so the digits after the leading run are those of the nearest binary
  // value. Padding the shortest form with zeros would fail here.
  EXPECT_TRUE(wide.starts_with("1000000000000000052504760255204420248704468581108159154915854115"))
      << wide;
}

// MakeArg widens signed types to int64_t and unsigned ones to uint64_t, so the extreme rows cover
// both ends of each: the int64_t minimum has no positive counterpart, and the uint64_t maximum
// does not fit in an int64_t. The sign counts towards the width, so "%05d" of -42 gives -0042,
// five characters in all. A "*" takes its number from the argument before the value: 4 and 1 print
// as a 1 padded to four columns.
TEST(SprintfTest, IntegersOfAllWidths) {
  ExpectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{255}), "255"},
      {Sprintf("%d", int16_t{-32768}), "-32768"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v", size_t{3}), "3"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%c%c", 'A', 0x4E16), "A\xE4\xB8\x96"},
      {Sprintf("%q", 65), "'A'"},
      {Sprintf("%U", 0x1F600), "U+1F600"},
      {Sprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      {Sprintf("%v %d", 'x', 'x'), "x 120"},
  });
}

// Non-ASCII text is spelled as UTF-8 byte escapes, so the expected bytes do not depend on the
// source encoding. The row with \x00 passes an explicit length of 3, since a plain literal would
// end at its first NUL.
TEST(SprintfTest, BooleansStringsAndQuoting) {
  std::string s = "str";
  std::string_view sv = "view";
  const char* cs = "chars";
  // A typed null pointer takes the const char* branch of MakeArg, which must test for null before
  // it builds a string_view, because that constructor reads up to the terminator.
  const char* null_chars = nullptr;
  ExpectAll({
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%s %v %s %s", s, sv, cs, "lit"), "str view chars lit"},
      {Sprintf("%v", null_chars), "<nil>"},
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", "say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\""},
      {Sprintf("%q", "tab\there\nnl\r\a\b\f\v"), "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
      {Sprintf("%q", std::string("\x00\x01\x7f", 3)), "\"\\x00\\x01\\x7f\""},
      {Sprintf("%q", "caf\xC3\xA9 \xE4\xB8\x96"), "\"caf\xC3\xA9 \xE4\xB8\x96\""},
      {Sprintf("%+q", "caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\\u00e9 \\U0001f600\""},
      {Sprintf("%q", "bad\xff utf8"), "\"bad\\xff utf8\""},
      {Sprintf("%q", "\xC2\xA0nbsp\xE2\x80\xA8"), "\"\\u00a0nbsp\\u2028\""},
      {Sprintf("%#q", "raw\"text"), "`raw\"text`"},
      {Sprintf("%#q", "has`tick"), "\"has`tick\""},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("% x", "hi"), "68 69"},
      {Sprintf("%8s|%-8s|", "ab", "ab"), "      ab|ab      |"},
      {Sprintf("%.2s", "h\xC3\xA9llo"), "h\xC3\xA9"},  // precision counts characters
      {Sprintf("%4s|", "\xC3\xA9"), "   \xC3\xA9|"},   // so does width
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5.1f%%", 99.5), " 99.5%"},
  });
}

// Elements are formatted with the verb of the whole list or map, so "%s" on a map with int values
// reports a bad verb inside each entry. Byte vectors are the exception: RenderList prints them as
// one string for %s, %q, %x and %X, but as a list of numbers for %v. The temporaries passed here
// live until the end of their full expression, which outlasts the records pointing to them.
TEST(SprintfTest, ListsMapsAndAbsentValues) {
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> strs{"a", "b c"};
  std::array<double, 2> arr{0.5, 1e6};
  std::span<const int> span(ints);
  // Listed out of order on purpose: std::map sorts on insertion and has a key_compare, so
  // RenderMap walks it as it is. The unordered map below has none and goes through the sorting
  // branch.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::unordered_map<int, std::string> um{{10, "x"}, {2, "y"}, {33, "z"}};
  std::map<std::string, std::vector<int>> nested{{"k", {1, 2}}};
  std::optional<int> none;
  std::optional<std::string> some = "val";
  std::shared_ptr<int> null_shared;
  ExpectAll({
      {Sprintf("%v", ints), "[1 2 3]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", strs), "[a b c]"},
      {Sprintf("%q", strs), "[\"a\" \"b c\"]"},
      {Sprintf("%v", arr), "[0.5 1e+06]"},
      {Sprintf("%v", span), "[1 2 3]"},
      {Sprintf("%d", ints), "[1 2 3]"},
      {Sprintf("%v", std::set<std::string>{"z", "y"}), "[y z]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%s", m), "map[a:%!s(int=1) b:%!s(int=2)]"},
      {Sprintf("%v", um), "map[2:y 10:x 33:z]"},  // numeric key order, not text order
      {Sprintf("%v", nested), "map[k:[1 2]]"},
      {Sprintf("%v", std::map<int, int>{}), "map[]"},
      {Sprintf("%v %v %v", none, std::nullopt, nullptr), "<nil> <nil> <nil>"},
      {Sprintf("%v %s", some, some), "val val"},
      {Sprintf("%v", null_shared), "<nil>"},
      {Sprintf("%v", std::vector<std::optional<int>>{1, std::nullopt}), "[1 <nil>]"},
      {Sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {Sprintf("%v", std::vector<uint8_t>{104, 105}), "[104 105]"},
      {Sprintf("%v %q", std::filesystem::path("/var/log/a.log"), std::filesystem::path("b")),
       "/var/log/a.log \"b\""},
      {Sprintf("%v %v", nlohmann::json::parse(R"({"b":[1,"x"],"a":null})"), nlohmann::json(3)),
       R"({"a":null,"b":[1,"x"]} 3)"},
      {Sprintf("%T", nlohmann::json(1)), "json"},
      {Sprintf("%s %x %q", std::vector<uint8_t>{104, 105}, std::vector<uint8_t>{0xde, 0xad},
               std::vector<uint8_t>{'a', '\n'}),
       "hi dead \"a\\n\""},
  });
}

// Each unit is a distinct duration type, and MakeArg converts them all to nanoseconds, which is
// why "%d" of 2s prints 2000000000. The mixed sum has the common type milliseconds: 3600000 +
// 120000 + 3500 = 3723500 ms, printed as 1h2m3.5s.
TEST(SprintfTest, Durations) {
  ExpectAll({
      {Sprintf("%v", 10s), "10s"},
      {Sprintf("%v", 60s), "1m0s"},
      {Sprintf("%v", 90min), "1h30m0s"},
      {Sprintf("%v", 250ms), "250ms"},
      {Sprintf("%v", 1500ns), "1.5\xC2\xB5s"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", 1h + 2min + 3500ms), "1h2m3.5s"},
      {Sprintf("%s", -1500ms), "-1.5s"},
      {Sprintf("%d", 2s), "2000000000"},
      {Sprintf("%v", std::vector<std::chrono::seconds>{1s, 120s}), "[1s 2m0s]"},
      {Sprintf("%T", 1s), "time.Duration"},
  });
}

// Times print in the process's local zone; the zone is pinned for the test.
class SprintfTimeTest : public ::testing::Test {
 protected:
  // Copies the value into a string, because the pointer from getenv may stop being valid once Zone
  // calls setenv.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
  }
  // Runs after failed expectations too, so a test cannot leave its zone behind for later ones.
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Changes the environment of the whole process, so no other thread may read it meanwhile. The
  // tzset call makes the C library read TZ again; call this before each group of local-time
  // expectations.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  // Tells an unset TZ from an empty one, which saved_ alone cannot do, so that TearDown can remove
  // the variable rather than set it to an empty string.
  bool had_ = false;
};

TEST_F(SprintfTimeTest, DefaultTextForm) {
  using std::chrono::system_clock;
  auto t = system_clock::time_point(1700000000s);  // 2023-11-14 22:13:20 UTC
  Zone("UTC");
  EXPECT_EQ(Sprintf("%v", t), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(Sprintf("%s", t + 500ms), "2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(Sprintf("%v", t + 123456789ns), "2023-11-14 22:13:20.123456789 +0000 UTC");
  // MakeArg marks any time point with an epoch count of zero as the zero time, so the exact Unix
  // epoch also prints as year 1, not 1970.
  EXPECT_EQ(Sprintf("%v", system_clock::time_point{}), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Sprintf("%v", std::chrono::time_point_cast<std::chrono::milliseconds>(t + 250ms)),
            "2023-11-14 22:13:20.25 +0000 UTC");
  EXPECT_EQ(Sprintf("%T", std::chrono::sys_seconds{}), "time.Time");
  // Five hours behind UTC, with daylight time from the second Sunday in March to the first Sunday
  // in November. Mid-November falls outside it, so 22:13:20 becomes 17:13:20 EST.
  Zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Sprintf("%v", t), "2023-11-14 17:13:20 -0500 EST");
  // POSIX zone strings count offsets west of UTC, so -5:30 means 5:30 ahead: 22:13:20 becomes
  // 03:43:20 on the next day. The angle brackets allow a sign and digits in the zone name.
  Zone("<+0530>-5:30");
  EXPECT_EQ(Sprintf("%v", t), "2023-11-15 03:43:20 +0530 +0530");
  // The +0530 zone is still set here, which shows that the UTC form ignores TZ.
  EXPECT_EQ(FormatTimeUTC(t - 1ms), "2023-11-14 22:13:19.999 +0000 UTC");
  // Before the epoch the seconds must round down, not towards zero: -1.5 s is second -2 plus a
  // fraction of .5, which gives 23:59:58.5.
  EXPECT_EQ(FormatTimeUTC(system_clock::time_point(-1500ms)), "1969-12-31 23:59:58.5 +0000 UTC");
}

// Both members call Sprintf while an outer Sprintf is formatting the object, so this also
// exercises nested calls. StringerText picks PlusString only when the plus flag is set.
struct Point {
  int x = 1;
  int y = 2;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
  std::string PlusString() const { return Sprintf("{X:%d Y:%d}", x, y); }
};

// TypeNameOf looks for kTypeName before anything else, so %T prints this text instead of the
// fallback "struct".
struct Named {
  static constexpr std::string_view kTypeName = "*pipeline.Router";
  std::string String() const { return "router"; }
};

// Has no matching ToString, since a scoped enum does not convert to Shape, so MakeArg falls
// through to the underlying number 2.
enum class Color { kRed = 2 };
enum class Shape { kCircle };
// Must stay in the namespace of Shape: the formatter's templates find it only through
// argument-dependent lookup.
std::string ToString(Shape) { return "circle"; }

TEST(SprintfTest, UserTypesErrorsAndEnums) {
  Point p;
  const Point* pp = &p;
  const Point* null_p = nullptr;
  Error err("connection refused");
  ExpectAll({
      {Sprintf("%v %s", p, p), "(1,2) (1,2)"},
      {Sprintf("%+v", p), "{X:1 Y:2}"},
      {Sprintf("%q", p), "\"(1,2)\""},
      {Sprintf("%v %v", pp, null_p), "(1,2) <nil>"},
      {Sprintf("%v", std::vector<Point>{p, p}), "[(1,2) (1,2)]"},
      {Sprintf("%+v", std::vector<Point>{p}), "[{X:1 Y:2}]"},
      {Sprintf("Failed to start, err: %v", err), "Failed to start, err: connection refused"},
      {Sprintf("%v %v", Color::kRed, Shape::kCircle), "2 circle"},
      {Sprintf("%d", p), "%!d(struct=(1,2))"},
      {Sprintf("%T", Named{}), "*pipeline.Router"},
      {Sprintf("%T", err), "*errors.errorString"},
  });
}

// A filled optional reports "int" because MakeArg replaces the whole record, type name included,
// with that of the contained value.
TEST(SprintfTest, TypeNames) {
  ExpectAll({
      {Sprintf("%T %T %T %T", "a", std::string("b"), 1, 1.5), "string string int float64"},
      {Sprintf("%T %T %T", true, int64_t{1}, uint8_t{1}), "bool int64 uint8"},
      {Sprintf("%T %T", 1u, 1.5f), "uint float32"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%T", std::map<std::string, double>{}), "map[string]float64"},
      {Sprintf("%T", std::optional<int>(1)), "int"},  // a filled optional is its value
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%10T|", 1), "       int|"},
  });
}

// A "*" argument of the wrong type is still consumed: "w" yields the BADWIDTH note, and the 1
// after it goes to %d. An unknown verb such as %z uses up its argument as well, so no EXTRA list
// follows.
TEST(SprintfTest, BadVerbsMissingAndExtraArguments) {
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%f", 3), "%!f(int=3)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
      {Sprintf("%d", 1, nullptr), "1%!(EXTRA <nil>)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "p", 1), "%!(BADPREC)1"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

TEST(SprintfTest, AppendfAndErrorf) {
  std::string buf = "x=";
  Appendf(&buf, "%d", 5);
  EXPECT_EQ(buf, "x=5");

  Error cause("timed out", std::string(kKindTimeout));
  Error e = Errorf("Failed to push, err: %v", cause);
  EXPECT_EQ(e.message(), "Failed to push, err: timed out");
  EXPECT_TRUE(e.Is(kKindTimeout));
  // With no Error among the arguments, Errorf has no cause to wrap, so the result does not match
  // the timeout kind.
  EXPECT_FALSE(Errorf("plain %d", 1).Is(kKindTimeout));
  EXPECT_EQ(Errorf("plain %d", 1).message(), "plain 1");
}

TEST(SprintfTest, FormatFloatForms) {
  ExpectAll({
      {FormatFloat(1e21, 'f', -1), "1000000000000000000000"},
      {FormatFloat(0.000001, 'e', -1), "1e-06"},
      {FormatFloat(123.456, 'f', -1), "123.456"},
      {FormatFloat(2.5, 'f', 0), "2"},
      {FormatFloat(0.1, 'g', -1, 32), "0.1"},
  });
}

// Whole numbers take a shorter way to fixed notation; it must write what the C library writes,
// sign of zero and the edge of exact integers included.
TEST(SprintfTest, FixedNotationOfWholeNumbersMatchesTheCLibrary) {
  // 9007199254740991 is 2^53 - 1; from 2^53 on, doubles can no longer hold every integer. The
  // values with a fraction cover the ordinary way, and -0.5 at precision 0 must keep its sign as
  // "-0".
  const double values[] = {0.0,   -0.0,  1.0,   -1.0,   10.0,    100.0, 5e14, -123456789.0,
                           9007199254740991.0, 9007199254740992.0, 1e17,  2.5,  -0.5, 1e-300};
  for (double v : values) {
    for (int prec : {0, 1, 2, 6, 17}) {
      char want[512];
      std::snprintf(want, sizeof(want), "%.*f", prec, v);
      EXPECT_EQ(FormatFloat(v, 'f', prec), want) << v << " with " << prec;
      // Repeats the check through the verb parser, with the precision written into the format, for
      // example "%.6f".
      EXPECT_EQ(Sprintf("%." + std::to_string(prec) + "f", v), want) << v << " with " << prec;
    }
  }
}

// With a limit the engine gives up before a verb whose width passes it, so that a format of wide
// verbs costs no more than the limit; what fits is formatted as without one.
TEST(SprintfTest, FormattingWithinALimit) {
  using fmt_internal::Arg;
  using fmt_internal::FormatTo;
  using fmt_internal::MakeArg;
  struct LimitCase {
    std::string fmt;
    // The records own nothing: an int is copied into its record, but a string is only viewed.
    std::vector<Arg> args;
    size_t limit;
    bool fits;
    size_t most;  // the most bytes the text may hold afterwards
  };
  // Must outlive the cases, because their records view its characters; a temporary string inside
  // the table would leave them dangling.
  const std::string xs(600, 'x');
  // In "ab%5d" the two letters and the width make 7 bytes: limit 7 fits, while limit 6 stops
  // before the verb and leaves "ab". "%s%s" has no width to check beforehand, so the second 600
  // bytes are written before the size is found to pass 1000. A missing argument prints as
  // "%!d(MISSING)", 12 bytes, so three of them can never pass 36.
  const std::vector<LimitCase> cases = {
      {"ab%5d", {MakeArg(1)}, 7, true, 7},
      {"ab%5d", {MakeArg(1)}, 6, false, 2},
      {"%999999d%999999d", {MakeArg(1), MakeArg(2)}, 1000, false, 0},
      {"%*d", {MakeArg(999999), MakeArg(1)}, 1000, false, 0},
      {"%s%s", {MakeArg(xs), MakeArg(xs)}, 1000, false, 1200},
      {"abcdef", {}, 5, false, 0},
      {"%d%d%d", {}, 20, false, 36},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(FormatTo(&out, c.fmt, c.args, c.limit), c.fits) << c.fmt;
    // An upper bound rather than an exact size, since a refused format may leave part of its text
    // in the buffer.
    EXPECT_LE(out.size(), c.most) << c.fmt;
    if (c.fits) {
      std::string whole;
      FormatTo(&whole, c.fmt, c.args);
      EXPECT_EQ(out, whole) << c.fmt;
    }
  }
}

}  // namespace
}  // namespace mv::base
