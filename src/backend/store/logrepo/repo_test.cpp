/*
 * Checks the log repository on three levels: real requests against a stub store filled with five
 * documents, paging against replies queued by hand or made by a fake client, and gap filling as a
 * plain function. The fixture writes through one repository, stops it and reads through another,
 * so the reads depend on what really reached the store. Expected sums, maxima and windows all
 * follow from the small document table in SetUp.
 */
#include "backend/store/logrepo/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search_stub/search_stub.h"

namespace mv::logrepo {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr int64_t kMin = 60'000;            // ms
constexpr int64_t kNs = 1'000'000;          // ns per ms
// Being a multiple of 60,000, this is itself a window start for "1m", so the expected series can
// begin exactly here.
constexpr int64_t kT0 = 1'700'000'040'000;  // a minute start, Unix ms

// The index set here is where writes go. Searches name theirs in each call, which is why the
// reading repositories are built without one.
std::unique_ptr<Repo> RepoOn(const search_stub::SearchStub& stub, const std::string& index) {
  elastic::Endpoint ep;
  ep.Addresses = {stub.URL()};
  ep.Index = index;
  auto cl = elastic::NewClient({elastic::WithEndpoint(ep)});
  EXPECT_TRUE(cl);
  return NewRepo(std::move(*cl));
}

// Organisation, tag, host and type are the same for all documents, so tests tell them apart by
// time, name, source, value and score.
elastic::Log Doc(int64_t ts, std::string name, std::string src, double value, double score) {
  elastic::Log l;
  l.Timestamp = ts;
  l.OrgID = "org";
  l.Tag = "tag";
  l.Host = "h";
  l.Name = std::move(name);
  l.SourceName = std::move(src);
  l.Type = "cluster_pattern";
  l.Value = value;
  l.Score = score;
  return l;
}

class LogRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written in bulk, then read back through a second client.
    auto writer = RepoOn(stub_, "logs");
    // Values add up to 2 + 3 + 4 = 9 for p1 and 10 + 1 = 11 for p2; by source they give 10 for
    // a.log and 10 for b.log. The documents fall into minutes 0, 2 and 3, which leaves minute 1
    // empty for both names.
    std::vector<elastic::Log> docs = {
        Doc(kT0 + 1000, "p1", "a.log", 2, -1),         Doc(kT0 + 2000, "p1", "a.log", 3, -1),
        Doc(kT0 + 2 * kMin + 5, "p1", "a.log", 4, -1), Doc(kT0 + 3000, "p2", "b.log", 10, 0),
        Doc(kT0 + 3 * kMin, "p2", "a.log", 1, 0),
    };
    ASSERT_TRUE(writer->WriteLogs(base::Background(), docs));
    // The writer is stopped before the documents are counted, so that no bulk entry is still
    // waiting to be sent.
    ASSERT_TRUE(writer->Stop());
    ASSERT_EQ(stub_.Documents("logs").size(), 5u);
    repo_ = RepoOn(stub_, "");
    q_.OrgID = "org";
    // Query bounds are in nanoseconds while documents carry milliseconds, hence the factor. The
    // range covers four one-minute windows.
    q_.From = kT0 * kNs;
    q_.To = (kT0 + 4 * kMin) * kNs;
    q_.Size = 10;
  }
  search_stub::SearchStub stub_;
  std::unique_ptr<Repo> repo_;
  core::LogQuery q_;
};

TEST_F(LogRepoTest, ReadsBackWhatItWrote) {
  auto got = repo_->Get(base::Background(), q_, "logs");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].Timestamp, kT0 + 3 * kMin) << "newest first";
  EXPECT_EQ((*got)[0].Value, 1.0);

  core::LogQuery narrow = q_;
  narrow.Name = "p1";
  narrow.Score = 0;
  // The end after one minute cuts off the third p1 document, which lies in minute 2. The remaining
  // two have score -1 and still match a query with Score 0.
  narrow.To = (kT0 + kMin) * kNs;
  got = repo_->Get(base::Background(), narrow, "logs");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);

  auto terms = repo_->GetTermAggregation(base::Background(), q_, "logs", "src_name");
  ASSERT_TRUE(terms) << terms.error().message();
  EXPECT_EQ(*terms, (std::vector<std::string>{"a.log", "b.log"}));
  const json sent = json::parse(stub_.RequestsTo("/logs/_search").back().body);
  // No documents are asked for, just the buckets; the query's own size of 10 moves into the terms
  // aggregation.
  EXPECT_EQ(sent["size"], 0);
  EXPECT_EQ(sent["aggs"]["result"]["terms"]["size"], 10);

  auto max = repo_->GetMaxAggregation(base::Background(), q_, "logs", "name", "value");
  ASSERT_TRUE(max);
  // The highest of 2, 3 and 4 for p1, and of 10 and 1 for p2.
  EXPECT_EQ(*max, (std::vector<elastic::KeyValue>{{"p1", 4}, {"p2", 10}}));

  // The repository puts the operation's name in front and keeps the client's text with the status.
  auto failing = repo_->GetTermAggregation(base::Background(), q_, "missing", "name");
  ASSERT_FALSE(failing);
  EXPECT_THAT(
      failing.error().message(),
      HasSubstr("GetTermAggregation client err: unable to search log entries, status: 404"));
}

TEST_F(LogRepoTest, PatternOperationsMergeAndFillWindows) {
  auto sums = repo_->GetPatternsSum(base::Background(), "logs", q_, {"name"});
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_EQ(*sums, (std::vector<core::PatternSum>{{"p1", 9, 0}, {"p2", 11, 0}}));

  auto by_source = repo_->GetPatternsSum(base::Background(), "logs", q_, {"source", "tag"});
  ASSERT_TRUE(by_source);
  // The item text joins both values with the tag first, although the source is asked for first.
  EXPECT_EQ(*by_source,
            (std::vector<core::PatternSum>{{"tag,a.log", 10, 0}, {"tag,b.log", 10, 0}}));

  auto history = repo_->GetPatternsHistory(base::Background(), "logs", "1m", q_, {"name"});
  ASSERT_TRUE(history) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].Item, "p1");
  // The two p1 documents in minute 0 add up to 5, and the one 5 ms into minute 2 is reported at
  // that minute's start. Minutes 1 and 3 have no documents and are filled with zeros.
  EXPECT_EQ((*history)[0].Data,
            (std::vector<core::Data>{
                {kT0, 5}, {kT0 + kMin, 0}, {kT0 + 2 * kMin, 4}, {kT0 + 3 * kMin, 0}}));
  // The document at minute 3 lies in the last window before the end of the range; the end itself,
  // at minute 4, gets no point.
  EXPECT_EQ((*history)[1].Data,
            (std::vector<core::Data>{
                {kT0, 10}, {kT0 + kMin, 0}, {kT0 + 2 * kMin, 0}, {kT0 + 3 * kMin, 1}}));

  const size_t before = stub_.RequestsTo("/logs/_search").size();
  // The stub answers a "1d" histogram, but the duration parser refuses it. The grown request count
  // pins down that parsing follows the fetch.
  auto days = repo_->GetPatternsHistory(base::Background(), "logs", "1d", q_, {"name"});
  ASSERT_FALSE(days);
  EXPECT_THAT(days.error().message(), HasSubstr("unable to parse window err: "));
  EXPECT_GT(stub_.RequestsTo("/logs/_search").size(), before) << "the store was asked first";
}

std::string Page(const std::vector<std::pair<std::string, double>>& buckets, int64_t date,
                 bool with_after) {
  // Builds a reply with one bucket per name, all with the same date, in the shape of a composite
  // aggregation.
  json b = json::array();
  for (const auto& [name, v] : buckets) {
    b.push_back({{"key", {{"name", name}, {"date", date}}}, {"sum_value", {{"value", v}}}});
  }
  json c = {{"buckets", b}};
  // A store may name an after key even on an empty page.
  if (with_after) {
    // The after key repeats the last bucket's name and the shared date, so two pages ending in the
    // same name and date carry the same key.
    c["after_key"] = {{"name", buckets.empty() ? "z" : buckets.back().first}, {"date", date}};
  }
  return json{{"aggregations", {{"composite_result", c}}}}.dump();
}

TEST(LogRepoPagingTest, PagesUntilAnEmptyOneAndStopsOnARepeatedKey) {
  search_stub::SearchStub stub;
  stub.Seed("ix", {});
  auto repo = RepoOn(stub, "");
  // The query has no time range, so no zeros are filled in and the results hold just the queued
  // points.
  core::LogQuery q;
  // An empty `want_error` means that the call must succeed. In the repeated key case the keys run
  // a, b, a, so the repeat is found on the third page although the page just before it had a
  // different key.
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    size_t want_requests;
    std::vector<core::PatternHistory> want;
    std::string want_error;
  } cases[] = {
      {"two pages and an empty one",
       {Page({{"a", 1}, {"b", 2}}, 0, true), Page({{"a", 3}}, 60000, true), Page({}, 0, true)},
       3,
       {{"a", {{0, 1}, {60000, 3}}, 0}, {"b", {{0, 2}}, 0}},
       ""},
      {"empty first page", {Page({}, 0, false)}, 1, {}, ""},
      {"repeated after key",
       {Page({{"a", 1}}, 0, true), Page({{"b", 1}}, 0, true), Page({{"a", 1}}, 0, true)},
       3,
       {},
       "failed to retrieve patterns history err: paging stopped: after key "
       "{\"name\":\"a\",\"date\":0} repeated"},
      {"store error mid-way",
       {Page({{"a", 1}}, 0, true), "{\"error\":1}"},
       2,
       {},
       "failed to retrieve patterns history err: failed to get results for patternsHistory "
       "client err: unable to search log entries, status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.pages.size(); ++i) {
      // Pages that start with an error object are sent with status 500, the others with 200.
      const bool error = c.pages[i].starts_with("{\"error");
      stub.QueueReply("POST", "/ix/_search", {error ? 500 : 200, c.pages[i], {}});
    }
    // The stub keeps the requests of earlier cases, so counts and positions are taken relative to
    // this number.
    const size_t before = stub.RequestsTo("/ix/_search").size();
    auto got = repo->GetPatternsHistory(base::Background(), "ix", "1m", q, {"name"});
    EXPECT_EQ(stub.RequestsTo("/ix/_search").size() - before, c.want_requests);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want_error));
    }
    auto sent = stub.RequestsTo("/ix/_search");
    if (c.want_requests > 1) {
      // Index `before` is this case's first request, so the next one is the second. It must hand
      // back the first page's after key unchanged, or the store would not continue where it
      // stopped.
      const json second = json::parse(sent[before + 1].body);
      EXPECT_EQ(second["aggs"]["composite_result"]["composite"]["after"],
                json::parse(c.pages[0])["aggregations"]["composite_result"]["after_key"]);
    }
  }
}

TEST(FillGapsTest, ZeroCountsOnTheStoresWindowStarts) {
  // In the first case 130 is rounded down to 100, so the starts are 100, 200 and 300, and the
  // point at 120 stays between zeros because it lies on none of them. In the third case the only
  // start is 100, and the point at 900 is kept behind it.
  struct Case {
    const char* name;
    std::vector<core::Data> points;
    int64_t from, to, window;
    std::vector<core::Data> want;
  } cases[] = {
      {"from inside a window", {{120, 2}}, 130, 400, 100, {{100, 0}, {120, 2}, {200, 0}, {300, 0}}},
      {"aligned points stay", {{200, 1}, {100, 3}}, 100, 300, 100, {{100, 3}, {200, 1}}},
      {"points outside the range stay", {{900, 1}}, 100, 200, 100, {{100, 0}, {900, 1}}},
      {"no window", {{5, 1}}, 0, 100, 0, {{5, 1}}},
      {"unset range", {{5, 1}}, 0, 0, 10, {{5, 1}}},
      {"too many windows", {{5, 1}}, 1, 1'000'000'000, 1, {{5, 1}}},
  };
  for (const auto& c : cases) {
    // FillGaps takes its points by value, so the table entry isn't changed.
    EXPECT_EQ(FillGaps(c.points, c.from, c.to, c.window), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mv::logrepo

namespace mv::logrepo {
namespace {

// A store whose every page names a new after key.
class EndlessPages : public ElasticClient {
 public:
  // Counts the PatternsSum calls and also supplies the date of each after key.
  int calls = 0;
  base::Result<std::vector<elastic::KeyValue>> Aggregate(const base::ContextPtr&,
                                                         const std::string&,
                                                         std::string_view) override {
    return std::vector<elastic::KeyValue>{};
  }
  base::Status BulkWriteLogEntries(const base::ContextPtr&,
                                   const std::vector<elastic::Log>&) override {
    return base::Ok();
  }
  base::Result<elastic::Page<core::PatternHistory>> PatternsHistory(const base::ContextPtr&,
                                                                    const std::string&,
                                                                    std::string_view) override {
    // Fails, so a test that reaches this call by mistake doesn't pass on an empty page.
    return base::Fail("unused");
  }
  base::Result<elastic::Page<core::PatternSum>> PatternsSum(const base::ContextPtr&,
                                                            const std::string&,
                                                            std::string_view) override {
    elastic::Page<core::PatternSum> p;
    p.items.push_back({"x", 1, 0});
    p.after = elastic::Key{};
    // Dates 1, 2, 3 and so on make each key new, so the check for repeated keys never fires and
    // only the page limit can end the loop.
    p.after->date = ++calls;
    return p;
  }
  base::Result<std::vector<elastic::Log>> SearchLog(const base::ContextPtr&, const std::string&,
                                                    std::string_view) override {
    return std::vector<elastic::Log>{};
  }
  base::Status Stop() override { return base::Ok(); }
  base::Status WriteLog(const base::ContextPtr&, const elastic::Log&) override {
    return base::Ok();
  }
};

TEST(LogRepoPagingTest, GivesUpAfterTheLastAllowedPage) {
  auto client = std::make_unique<EndlessPages>();
  // Kept because the repository takes over the client in the next line; it is valid as long as
  // `repo` lives.
  EndlessPages* raw = client.get();
  Repo repo(std::move(client));
  auto got = repo.GetPatternsSum(base::Background(), "ix", core::LogQuery{}, {"name"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to retrieve patterns sum err: paging stopped after 1000 pages");
  // Exactly 1000 pages are fetched: the limit stops the loop before another request is made.
  EXPECT_EQ(raw->calls, kMaxPages);
}

}  // namespace
}  // namespace mv::logrepo
