/*
 * Checks the line makers against patterns, value ranges and expected shares, and the generator for
 * repeatable and concurrent use. Since the fields are random, the tests make hundreds or thousands
 * of lines instead of comparing one with a fixed text; only the time, always derived from
 * `kMoment` or another fixed date, is compared exactly. Tests that count shares or look for rare
 * values seed `Shared()` first. That generator is common to the whole process, so a test that
 * needs certain draws must seed it itself.
 */
#include "pkg/flog/flog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pkg/flog/rand.h"
#include "re2/re2.h"

namespace mv::flog {
namespace {

using namespace std::chrono;

// 2024-03-05T07:08:09.123Z, a Tuesday.
const system_clock::time_point kMoment =
    sys_days{year{2024} / 3 / 5} + hours(7) + minutes(8) + seconds(9) + milliseconds(123);

TEST(NewLogTest, EachFormatHasItsShape) {
  const std::string ip = R"((\d{1,3}\.){3}\d{1,3})";
  // Either the lone dash or a name without capitals and blanks; a name that was not lower-cased
  // fails here.
  const std::string user = R"((-|[^A-Z ]+))";
  const std::string req = R"re("[A-Z]+ /\S* HTTP/(1\.0|1\.1|2\.0)")re";
  struct Case {
    std::string_view name;
    Time t;
    std::string pattern;
  };
  // The offsets other than zero test both the shifted clock and its text: 07:08:09 less 4:30 is
  // 02:38:09 with "-0430", and plus 5:45 it is 12:53:09 with "+05:45".
  const Case cases[] = {
      {kApacheCommon, Time::UTC(kMoment),
       ip + " - " + user + R"( \[05/03/2024:07:08:09 \+0000\] )" + req + R"( \d{3} \d+)"},
      {kCommonLog, Time{kMoment, -(4 * 3600 + 30 * 60)},
       ip + " - " + user + R"( \[05/Mar/2024:02:38:09 -0430\] )" + req + R"( \d{3} \d+)"},
      {kApacheCombined, Time{kMoment, 3600},
       ip + " - " + user + R"( \[05/03/2024:08:08:09 \+0100\] )" + req +
           R"( \d{3} \d+ "https?://\S+" "[^"]+")"},
      {kApacheCombinedSimple, Time::UTC(kMoment),
       ip + " - " + user + R"( \[05/03/2024:07:08:09 \+0000\] )" +
           R"("[A-Z]+ /v1/(account/balance|account/transfer|account/history|login|logout) )" +
           R"re(HTTP/(1\.0|1\.1|2\.0)" (200|201|206|401|403|404|500) \d+ "https?://\S+" "[^"]+")re"},
      {kApacheError, Time::UTC(kMoment),
       R"(\[Tue Mar 05 07:08:09 2024\] \[[a-z]+:[a-z]+\] \[pid \d+:tid \d+\] \[client: )" + ip +
           R"(\] [A-Z].*!)"},
      {kRFC3164, Time::UTC(kMoment), R"(<\d{1,3}>Mar  5 07:08:09 [a-z.0-9]+ [a-z]+\[\d+\]: .+)"},
      {kRFC5424, Time::UTC(kMoment),
       R"(<\d{1,3}>[123] 2024-03-05T07:08:09\.123Z [a-z]+\.[a-z]+ [a-z]+ \d+ ID\d+ - .+)"},
      {kRFC5424, Time{kMoment, 5 * 3600 + 45 * 60},
       R"(<\d{1,3}>[123] 2024-03-05T12:53:09\.123\+05:45 \S+ [a-z]+ \d+ ID\d+ - .+)"},
  };
  for (const auto& c : cases) {
    const RE2 re(c.pattern);
    // Stops on a pattern that does not compile, which would otherwise look like a line that fails
    // to match.
    ASSERT_TRUE(re.ok()) << c.pattern;
    for (int i = 0; i < 300; ++i) {
      const std::string line = NewLog(c.name, c.t);
      // `FullMatch` covers the line from end to end, so a line feed at its end would fail too.
      ASSERT_TRUE(RE2::FullMatch(line, re)) << c.name << ": " << line;
    }
  }
}

TEST(NewLogTest, OnlyExactNamesMakeLines) {
  // Near misses in case, a trailing blank, the empty name and a foreign one: the lookup must
  // neither trim nor fold.
  for (std::string_view name :
       {"Apache_common", "RFC3164", "rfc5424 ", "", "json", "APACHE_ERROR"}) {
    EXPECT_EQ(NewLog(name, Time::UTC(kMoment)), "") << name;
  }
}

TEST(NewLogTest, RFC3164PadsSingleDigitDaysWithABlank) {
  const auto tenth = sys_days{year{2024} / 12 / 10} + hours(23);
  EXPECT_EQ(RFC3164Time(Time::UTC(kMoment)), "Mar  5 07:08:09");
  EXPECT_EQ(RFC3164Time(Time::UTC(tenth)), "Dec 10 23:00:00");
}

TEST(NewLogTest, SimpleLinesFollowTheStatusSlotsAndTables) {
  Shared().Seed(7);  // a fixed draw, so that the shares below cannot flake
  // Captures the path from the quoted request, then the status and the byte count; the last quote
  // in the pattern is the one that opens the URL field.
  const RE2 re(R"re("\S+ (\S+) \S+" (\d+) (\d+) ")re");
  std::map<int, int> statuses;
  std::set<std::string> paths;
  // Starts far above the limit of 30000, so the first line replaces it.
  int64_t min_bytes = 1 << 30;
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    const std::string line = NewApacheCombinedSimpleLog(Time::UTC(kMoment));
    std::string path;
    int status = 0;
    int64_t bytes = 0;
    ASSERT_TRUE(RE2::PartialMatch(line, re, &path, &status, &bytes)) << line;
    ++statuses[status];
    paths.insert(path);
    min_bytes = std::min(min_bytes, bytes);
    ASSERT_LE(bytes, 30000);
  }
  const std::set<int> allowed = {200, 201, 206, 401, 403, 404, 500};
  for (const auto& [status, count] : statuses) EXPECT_TRUE(allowed.contains(status)) << status;
  // 90 in 100 are 200; 404 comes 3 in 100. Bounds are many standard deviations wide.
  EXPECT_NEAR(statuses[200], 9000, 250);
  // The expected count is 300 with a standard deviation of about 17, so 120 is some seven of them;
  // for the 200s it is about 30 against a bound of 250.
  EXPECT_NEAR(statuses[404], 300, 120);
  EXPECT_GT(statuses[500], 0);
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/account/balance", "/v1/account/transfer",
                                          "/v1/account/history", "/v1/login", "/v1/logout"}));
  // 300 is one hundredth of the range, so about 100 of the 10,000 draws should fall below it.
  EXPECT_LT(min_bytes, 300);
}

TEST(NewLogTest, ByteCountRanges) {
  Shared().Seed(7);  // a fixed draw, so that the shares below cannot flake
  // The leading quote is the one that closes the request, which ties the match to the status and
  // byte count after it.
  const RE2 re(R"(" \d{3} (\d+))");
  struct Case {
    std::string_view name;
    int64_t lo, hi;
  };
  for (const Case& c : {Case{kApacheCombined, 30, 100000}, Case{kApacheCommon, 0, 30000},
                        Case{kCommonLog, 0, 30000}}) {
    int64_t seen_min = 1 << 30;
    for (int i = 0; i < 10000; ++i) {
      int64_t bytes = 0;
      const std::string line = NewLog(c.name, Time::UTC(kMoment));
      ASSERT_TRUE(RE2::PartialMatch(line, re, &bytes)) << line;
      ASSERT_GE(bytes, c.lo) << c.name;
      ASSERT_LE(bytes, c.hi) << c.name;
      // The check below allows the lowest hundredth of the range: for 30 to 100000 that is 30 +
      // 999 = 1029.
      seen_min = std::min(seen_min, bytes);
    }
    // The low end is reachable: with 10,000 draws the smallest lands near it.
    EXPECT_LT(seen_min, c.lo + (c.hi - c.lo) / 100) << c.name;
  }
}

TEST(RandTest, ResourceURIsAreLowerCaseEscapedSegments) {
  Shared().Seed(7);  // a fixed draw, so that the shares below cannot flake
  // The class has no capitals, so hex digits left in upper case would fail as surely as unlowered
  // words.
  const RE2 re(R"((/[a-z0-9\-_.~+%]+){1,4})");
  const RE2 escape(R"(%[0-9a-f]{2})");
  std::set<int> segment_counts;
  bool saw_escape = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string uri = RandResourceURI();
    ASSERT_TRUE(RE2::FullMatch(uri, re)) << uri;
    // Counting slashes counts segments, because a slash inside a phrase is escaped to "%2f".
    segment_counts.insert(static_cast<int>(std::count(uri.begin(), uri.end(), '/')));
    saw_escape = saw_escape || RE2::PartialMatch(uri, escape);
  }
  // Equality demands that all four lengths turn up, so an upper bound that can't be reached would
  // show.
  EXPECT_EQ(segment_counts, (std::set<int>{1, 2, 3, 4}));
  EXPECT_TRUE(saw_escape);
}

TEST(RandTest, AuthUserIsDashAboutHalfTheTime) {
  Shared().Seed(7);  // a fixed draw, so that the shares below cannot flake
  int dashes = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string u = RandAuthUserID();
    if (u == "-") {
      ++dashes;
    } else {
      for (char c : u) ASSERT_FALSE(std::isupper(static_cast<unsigned char>(c))) << u;
    }
  }
  // The standard deviation is 50 here, so the bound is five of them wide.
  EXPECT_NEAR(dashes, 5000, 250);
}

TEST(RandTest, SharedGeneratorIsSafeAndReproducible) {
  Shared().Seed(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 5; ++i) first.push_back(Shared().Intn(1000));
  // Seeding again with the same value must restart the sequence, whatever was drawn in between.
  Shared().Seed(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Shared().Intn(1000), first[i]);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads draw from the one generator at once. A failed `ASSERT` leaves only its own
    // lambda, so every thread can still be joined.
    threads.emplace_back([] {
      for (int j = 0; j < 2000; ++j) {
        ASSERT_FALSE(NewLog(kApacheCombinedSimple, Time::UTC(kMoment)).empty());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Empty and negative ranges give a defined value instead of reaching the distribution.
  EXPECT_EQ(Shared().Intn(0), 0);
  EXPECT_EQ(Shared().IntRange(5, 5), 5);
  EXPECT_EQ(Shared().Duration(-seconds(1)), nanoseconds(0));
}

}  // namespace
}  // namespace mv::flog
