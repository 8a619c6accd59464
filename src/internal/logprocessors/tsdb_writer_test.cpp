/*
 * Tests the time-series writer against a real store: which logs become points, how sources are
 * reduced, what is warned about and what stopping does. The fixture opens a store with one bucket,
 * `Make` starts a writer on it, `Sample` builds the fields of a log and `All` reads the bucket
 * back. The reduction tests call `ApplySrcReduction` directly on writers that are never started,
 * since it needs only the table built by the constructor.
 */
#include "internal/logprocessors/tsdb_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/mvtsdb/query.h"
#include "pkg/mvtsdb/texts.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

class TSDBWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::shared_ptr<mvtsdb::DB>(std::move(mvtsdb::DB::Open("").value()));
    ASSERT_TRUE(db_->CreateOrUpdateBucket("b", 24h * 365 * 100));
  }

  // The writer is returned running, because `Process` refuses logs before `Start`.
  std::shared_ptr<MVTSDBWriter> Make(std::vector<std::string> reductions = {}) {
    auto w = NewMVTSDBWriter("wf-src-agg", db_, "b", reductions);
    (void)w->Start(head_);
    return w;
  }
  // Every point of the bucket, of any time.
  std::vector<mvtsdb::Point> All() {
    auto q = mvtsdb::NewQuery("b").TimeRange(mvtsdb::TimePoint{}, mvtsdb::TimePoint::max());
    auto r = db_->Read(q);
    EXPECT_TRUE(r.has_value());
    // A failed read has already been reported above; the empty list lets the test go on without
    // throwing.
    return r.value_or(std::vector<mvtsdb::Point>{});
  }
  // With its defaults this is a docker sample from "web" that lacks the optional logType and
  // statType.
  static ilog::FieldMap Sample(std::string time, std::string value, std::string source = "web",
                               std::string type = "docker") {
    return {{"_name", "m"},
            {"_time", std::move(time)},
            {"_value", std::move(value)},
            {"source", std::move(source)},
            {"sourceType", std::move(type)}};
  }

  std::shared_ptr<mvtsdb::DB> db_;
  FakeHead head_;
};

TEST_F(TSDBWriterTest, WritesValidSamplesAndDropsOthers) {
  struct Case {
    std::string name;
    ilog::FieldMap fields;
    bool want_written;
    std::string want_time;  // when written
    double want_value = 0;
  };
  // The map is taken by value, so the caller's sample keeps the erased key.
  auto without = [](ilog::FieldMap f, const std::string& key) {
    f.erase(key);
    return f;
  };
  // The cases sit on the edges of the time rule: 10^15 is still seconds and too large, only values
  // above it are nanoseconds, and 9223372036 is the largest signed 64-bit nanosecond count divided
  // by 10^9, rounded down.
  const Case cases[] = {
      {"seconds", Sample("60", "42"), true, "1970-01-01T00:01:00.000Z", 42},
      {"nanoseconds above 10^15", Sample("1700000000123456789", "1.5"), true,
       "2023-11-14T22:13:20.123Z", 1.5},
      {"10^15 itself is seconds, out of range", Sample("1000000000000000", "1"), false, ""},
      {"last representable second", Sample("9223372036", "1"), true, "2262-04-11T23:47:16.000Z", 1},
      {"fraction is no integer", Sample("60.5", "1"), false, ""},
      {"time missing", without(Sample("60", "1"), "_time"), false, ""},
      {"value not a float", Sample("60", "abc"), false, ""},
      {"name missing", without(Sample("60", "1"), "_name"), false, ""},
      {"source missing", without(Sample("60", "1"), "source"), false, ""},
      {"source type missing", without(Sample("60", "1"), "sourceType"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps the point count at 0 or 1. The writer of the round before
    // has closed its own store by then, as its destructor stops it.
    SetUp();
    auto w = Make();
    EXPECT_EQ(w->Process(MakeLog("x", c.fields)).StopProcessing, !c.want_written);
    auto points = All();
    ASSERT_EQ(points.size(), c.want_written ? 1u : 0u);
    if (!c.want_written) continue;
    const auto& p = points[0];
    EXPECT_EQ(p.Name, "m");
    if (!c.want_time.empty()) {
      // The text ends at milliseconds, so of the fraction 123456789 ns only .123 is compared.
      EXPECT_EQ(mvtsdb::TimeText(p.Time), c.want_time);
    }
    EXPECT_EQ(p.FloatValue, c.want_value);
    EXPECT_EQ(p.Attributes,
              (std::map<std::string, std::string>{
                  {"logType", ""}, {"source", "web"}, {"sourceType", "docker"}, {"statType", ""}}))
        << "the four attributes, empty ones kept";
  }
}

TEST_F(TSDBWriterTest, SourceReductions) {
  struct Case {
    std::vector<std::string> reductions;
    std::string source, type, want;
  };
  // Beyond the plain strategies, the cases cover a log type in another case (it matches), a
  // reduction type in another case (it does not), a later unknown strategy replacing a good one,
  // and entries without exactly two parts, which are skipped.
  const Case cases[] = {
      {{"docker.per_image"}, "nginx-3f2a1b", "docker", "nginx"},
      {{"docker.per_image"}, "my-app-7d9c", "docker", "my-app"},
      {{"docker.per_image"}, "nginx", "docker", "nginx"},
      {{"docker.per_image"}, "nginx-3f2a1b", "Docker", "nginx"},
      {{"docker.per_image"}, "nginx-3f2a1b", "k8s", "nginx-3f2a1b"},
      {{"Docker.per_image"}, "nginx-3f2a1b", "docker", "nginx-3f2a1b"},
      {{"docker.per_image", "docker.other"}, "nginx-3f2a1b", "docker", "nginx-3f2a1b"},
      {{"k8s.per_pod"}, "prod,web-5d8f7", "k8s", "web"},
      {{"k8s.per_pod"}, "a,b,c", "k8s", "a,b,c"},
      {{"k8s.per_pod"}, "web-5d8f7", "k8s", "web-5d8f7"},
      {{"k8s.per_pod_per_ns"}, "prod,web-5d8f7", "k8s", "prod,web"},
      {{"docker"}, "nginx-3f2a1b", "docker", "nginx-3f2a1b"},
      {{"docker.per_image.x"}, "nginx-3f2a1b", "docker", "nginx-3f2a1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.type + " " + c.reductions[0]);
    MVTSDBWriter w("wf", db_, "b", c.reductions);
    EXPECT_EQ(w.ApplySrcReduction(c.source, c.type), c.want);
  }
}

TEST_F(TSDBWriterTest, WarnsAboutMalformedReductionsAndPods) {
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  // The capture must be in place before this line, as the constructor itself warns about the first
  // two reductions. The third is well formed and warns only when a source does not split in two.
  MVTSDBWriter w("wf", db_, "b", {"docker", "docker.per_image.x", "k8s.per_pod"});
  w.ApplySrcReduction("a,b,c", "k8s");
  // The earlier log writer is put back before the checks, so their outcome cannot leave the
  // capture installed.
  log::SetWriterForTest(previous);
  const std::string text = captured->Text();
  EXPECT_NE(text.find("Invalid source reduction \"docker\". Should be in following format"),
            std::string::npos);
  EXPECT_NE(text.find("Invalid source reduction \"docker.per_image.x\""), std::string::npos);
  EXPECT_NE(text.find("Invalid k8s source a,b,c. It must be split into 2 parts by comma ','"),
            std::string::npos);
}

TEST_F(TSDBWriterTest, ReducedSourceIsStored) {
  auto w = Make({"docker.per_image"});
  EXPECT_FALSE(w->Process(MakeLog("x", Sample("60", "1", "web-1"))).StopProcessing);
  EXPECT_EQ(All().at(0).Attributes.at("source"), "web");
}

// Follows the health entry, the running flag and the store across `Stop`; the second `Stop` at the
// end must pass without effect.
TEST_F(TSDBWriterTest, StopClosesTheStoreAndDropsLaterLogs) {
  auto w = Make();
  EXPECT_FALSE(head_.health().View(w->Name()).is_null());
  (void)w->Stop();
  EXPECT_TRUE(head_.health().View(w->Name()).is_null());
  // The running flag refuses this log before the store is touched.
  EXPECT_TRUE(w->Process(MakeLog("x", Sample("60", "1"))).StopProcessing);
  EXPECT_FALSE(
      db_->Read(mvtsdb::NewQuery("b").TimeRange(mvtsdb::TimePoint{}, mvtsdb::TimePoint::max()))
          .has_value())
      << "the store is closed";
  (void)w->Stop();
}

}  // namespace
}  // namespace mv::logprocessors
