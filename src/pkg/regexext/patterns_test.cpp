/*
 * Checks the built-in pattern table and the builder that expands and compiles it. Most tests build
 * the full library and compare raw texts, expanded texts, depths and matches, while the load test
 * feeds small tables of its own to provoke cycles, missing names and syntax errors. Error texts
 * are compared literally, so rewording a message in the builder or changing the order of its
 * checks shows up here.
 */
#include "pkg/regexext/patterns.h"

#include <gtest/gtest.h>

#include <set>

namespace mv::regexext {
namespace {

// Gives each test a library of its own. The expectation only records a failure and does not stop
// the helper, which goes on to move the builder out of the result.
std::unique_ptr<Builder> MustBuild() {
  auto b = NewBuilder();
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return std::move(*b);
}

TEST(BuiltinPatternsTest, TableHasAllRowsInOrderAndEveryPatternCompiles) {
  const auto& table = BuiltinPatterns();
  ASSERT_EQ(table.size(), 85u);
  EXPECT_EQ(table.front().first, "SQL_QUERY");
  EXPECT_EQ(table[26].first, "UUID");
  EXPECT_EQ(table.back().first, "LOGLEVEL");
  std::set<std::string> names;
  for (const auto& row : table) names.insert(row.first);
  // As many distinct names as rows means that no name repeats, so loading replaces no built-in row
  // by a later one.
  EXPECT_EQ(names.size(), 85u);

  auto b = MustBuild();
  for (const auto& [name, raw] : table) {
    auto re = b->GetRegex(name);
    ASSERT_TRUE(re.has_value()) << name << ": " << re.error().message();
    EXPECT_TRUE((*re)->ok()) << name;
    // The expanded text must not contain a plain reference to the pattern itself. Field-named
    // references to other patterns may remain in it.
    EXPECT_EQ(b->Find(name)->Flat.find("%{" + name + "}"), std::string::npos);
  }
}

TEST(BuiltinPatternsTest, MaskingRowsKeepTheirExactTexts) {
  auto b = MustBuild();
  struct Case {
    std::string name, raw;
  } cases[] = {
      {"PATH", R"((?:%{UNIXPATH}|%{WINPATH}))"},
      {"UNIXPATH", R"((/[\w_%!$@:.,-]?/?)(\S+)?)"},
      {"WINPATH", R"(([A-Za-z]:|\\)(?:\\[^\\?*]*)+)"},
      {"EXECUTABLE", R"([a-zA-Z0-9_\-.]+exe)"},
      {"UUID", R"([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})"},
      {"SQL_QUERY", R"((?i)[select|\*]\s+(.*)\s+from\s+(.*)\s+where(.*))"},
      {"DIGITS", R"((?:[^ \t\r\n\v\f}{)(><}/;]*\d[^ \t\r\n\v\f}{)(></;)]*){2,})"},
      {"NUMBER", R"((?:%{BASE10NUM}))"},
      {"BASE10NUM", R"(([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))"},
      {"STARS", R"(\*[\*| ]*\*)"},
      {"SPECIAL_CHARS", R"([}{><)(\"'|,;.:\[\]}-])"},
      {"MULTISPACE", R"(\s+)"},
      {"FQDN", R"([a-zA-Z0-9_\-.]+\.(?:com|edu|io|org|net|gov)(?:\.[a-z]{2})?)"},
      {"USER_PAIR", R"(user\s+%{USERNAME})"},
      {"HEX", R"(\b(0[xX]?[0-9a-fA-F]{4,})\b)"},
  };
  // Compares `Raw` and not `Flat`, so rows with references, such as PATH and USER_PAIR, are
  // checked as written in the table, before expansion.
  for (const auto& c : cases) {
    const auto* p = b->Find(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->Raw, c.raw) << c.name;
  }
}

TEST(BuilderTest, ReferencesExpandToReferencedTexts) {
  auto b = MustBuild();
  const auto& base10 = b->Find("BASE10NUM")->Raw;
  EXPECT_EQ(b->Find("NUMBER")->Flat, "(?:" + base10 + ")");
  auto number = b->GetRegex("NUMBER");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ((*number)->pattern(), "(?:" + base10 + ")");
  // The sign, the integer digits and the fraction all belong to the first alternative of
  // BASE10NUM, and the full match proves that none of them is left over.
  EXPECT_TRUE(RE2::FullMatch("-12.5", **number));

  auto path = b->GetRegex("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ((*path)->pattern(),
            "(?:" + b->Find("UNIXPATH")->Raw + "|" + b->Find("WINPATH")->Raw + ")");
  EXPECT_EQ(b->References("PATH"), (std::vector<std::string>{"UNIXPATH", "WINPATH"}));
  EXPECT_EQ(b->Find("PATH")->Depth, 1);
  EXPECT_EQ(b->Find("UNIXPATH")->Depth, 0);
  // URI -> URIHOST -> IPORHOST -> IP -> IPV6 -> IPV4: depth grows with the chain.
  EXPECT_GT(b->Find("URI")->Depth, b->Find("URIHOST")->Depth);
  // A pattern's index in `levels()` must equal its own depth, because expansion relies on lower
  // levels being finished first.
  for (size_t d = 0; d < b->levels().size(); ++d) {
    for (const auto* p : b->levels()[d]) EXPECT_EQ(p->Depth, static_cast<int>(d)) << p->Name;
  }
}

TEST(BuilderTest, LookupFailures) {
  auto b = MustBuild();
  // Names are case-sensitive, so "number" does not find NUMBER, and an empty name leaves two
  // blanks in the message. The count check of the combined lookup comes before any name is looked
  // up, so a single valid name still fails.
  struct Case {
    std::vector<std::string> names;
    bool combined;
    std::string error;
  } cases[] = {
      {{"number"}, false, "pattern name number is undefined in loaded grok patterns"},
      {{""}, false, "pattern name  is undefined in loaded grok patterns"},
      {{"STARS"}, true, "at least 2 patterns required to combine"},
      {{}, true, "at least 2 patterns required to combine"},
      {{"STARS", "NOPE"}, true, "pattern name NOPE is undefined in loaded grok patterns"},
      {{"NUMBER", "Number"}, false, "pattern name Number is undefined in loaded grok patterns"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.combined) {
      auto r = b->GetCombinedRegex(c.names);
      ASSERT_FALSE(r.has_value());
      got = r.error().message();
    } else if (c.names.size() == 1) {
      auto r = b->GetRegex(c.names[0]);
      ASSERT_FALSE(r.has_value());
      got = r.error().message();
    } else {
      // Reached by the case with two names: NUMBER compiles, then "Number" fails, and the caller
      // gets that error instead of a partial map.
      auto r = b->GetRegexMap(c.names);
      ASSERT_FALSE(r.has_value());
      got = r.error().message();
    }
    EXPECT_EQ(got, c.error);
  }
}

TEST(BuilderTest, CombinedRegexTextAndPreference) {
  auto b = MustBuild();
  auto re = b->GetCombinedRegex({"STARS", "MULTISPACE"});
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ((*re)->pattern(),
            "(?:(?:" + b->Find("STARS")->Raw + ")|(?:" + b->Find("MULTISPACE")->Raw + "))");
  // Leftmost-first: the earlier name wins where both match at one position.
  auto pref = b->GetCombinedRegex({"UUID", "DIGITS"});
  ASSERT_TRUE(pref.has_value());
  // UUID takes the 36 characters before the "x", which then matches neither pattern and stays.
  // Were DIGITS preferred, it would run over hyphens and letters to the end and the result would
  // be "*".
  std::string s = "0f1e2d3c-4b5a-6c7d-8a9b-acbdcedf0a1bx";
  RE2::GlobalReplace(&s, **pref, "*");
  EXPECT_EQ(s, "*x");

  auto map = b->GetRegexMap({"INT", "WORD"});
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 2u);
  EXPECT_TRUE(RE2::FullMatch("-7", *map->at("INT")));
}

// Covers what loading rejects and how repeated and field-named references expand. In the two-cycle
// the depth pass starts at A, goes to B and meets A again, so the error names A. In the diamond C
// is reached twice, but its mark is cleared in between, giving depths 2, 1 and 0 for A, B and C.
TEST(BuilderTest, TableLoadFailuresAndExpansionRules) {
  struct Case {
    std::string label;
    std::vector<PatternRow> table;
    std::string error;  // empty: loads
  } cases[] = {
      {"two-cycle",
       {{"A", "x%{B}"}, {"B", "y%{A}"}},
       "Unable to load patterns builder init error: cycle in pattern A"},
      {"self-cycle",
       {{"A", "%{A}"}},
       "Unable to load patterns builder init error: cycle in pattern A"},
      {"missing",
       {{"A", "%{Z}"}},
       "Unable to load patterns builder init error: non exitent pattern Z"},
      {"bad regex", {{"A", "("}, {"B", "%{A}"}}, "Unable to load patterns error: "},
      {"diamond is no cycle", {{"A", "%{B}%{C}"}, {"B", "%{C}"}, {"C", "c"}}, ""},
  };
  for (const auto& c : cases) {
    auto b = NewBuilderFromTable(c.table);
    if (c.error.empty()) {
      EXPECT_TRUE(b.has_value()) << c.label << ": " << b.error().message();
      continue;
    }
    ASSERT_FALSE(b.has_value()) << c.label;
    // Only the start of the message is compared, because the text after "error: " in the bad-regex
    // case comes from RE2. There "(" is reported through B, as A has no references and is not
    // compiled at load.
    EXPECT_EQ(b.error().message().substr(0, c.error.size()), c.error) << c.label;
  }

  auto b = NewBuilderFromTable({{"TWICE", "%{X}-%{X}"}, {"X", "[0-9]"}, {"F", "%{X:port} %{X}"}});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ((*b)->Find("TWICE")->Flat, "[0-9]-[0-9]");
  EXPECT_EQ((*b)->References("TWICE"), (std::vector<std::string>{"X", "X"}));
  // A field-named reference stays literal and creates no dependency.
  EXPECT_EQ((*b)->Find("F")->Flat, "%{X:port} [0-9]");
  EXPECT_EQ((*b)->References("F"), (std::vector<std::string>{"X"}));
  // X is on level 0, and both TWICE and F are on level 1, because F still has its plain reference
  // to X.
  EXPECT_EQ((*b)->levels().size(), 2u);
}

}  // namespace
}  // namespace mv::regexext
