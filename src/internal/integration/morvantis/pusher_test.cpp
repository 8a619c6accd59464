/*
 * Tests the pusher from discovery to delivery, with the control plane played by an HTTP stub and
 * the stores by repositories that write what they receive into one shared `Record`. The fixture's
 * `Make` puts those recorders, a fake clock and a private health registry into the options, then
 * runs `NewPusher`, which asks the stub for the stores before it returns. A test pushes batches,
 * waits with `Drain` or `Stop` for the queues' workers, and only then locks the record and looks
 * at it. The recorders take that same lock to write and to stop, so a test must not hold it while
 * it waits for them. The last test swaps in the real upload builder and reads the object back from
 * a local store.
 */
#include "internal/integration/morvantis/pusher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend_stub/backend_stub.h"
#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/testpeer.h"
#include "internal/admin/client.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/retry/retry.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_s3rver_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::morvantis {
namespace {

using namespace std::chrono_literals;

// Repositories that record what goes through them.
struct Record {
  // Guards the vectors and the metric result and count below, which the queue workers fill while
  // the test thread runs. `hang` is atomic instead, and `write_delay` has no guard.
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<core::DataPoint>>> metrics;
  std::vector<elastic::Log> logs;
  std::vector<records::HealthEntry> health;
  std::vector<uploader::Input> uploads;
  // `built` gets an entry when a builder succeeds and `stopped` when a repository is stopped, both
  // in the order of the calls. The two use different labels for the same store: a log repository
  // is built as "log:" plus its index but stopped as "log:" plus its cloud id.
  std::vector<std::string> built, stopped;
  // The recorders read this without the lock, so a test sets it before it pushes anything.
  std::chrono::milliseconds write_delay{0};
  // Writes wait until their context ends, as against a store that never answers.
  std::atomic<bool> hang{false};
  // What a metric write returns. Unlike the delay it is read under `mu`, so it can be changed
  // while a pusher exists, as long as the lock is held.
  base::Status metric_result = base::Ok();
  int metric_calls = 0;

  // Empties what was recorded but leaves the behaviour switches (`write_delay`, `hang`,
  // `metric_result`) as the test set them.
  void Clear() {
    std::lock_guard lock(mu);
    metrics.clear();
    logs.clear();
    health.clear();
    uploads.clear();
    built.clear();
    stopped.clear();
    metric_calls = 0;
  }
};

// Polls every 2 ms, so a cancelled write returns shortly after its context ends, with the
// context's error. If `hang` is switched off first the write goes on normally. A context that is
// already over gives its error even when `hang` is off.
base::Status Hang(const Record* r, const base::ContextPtr& ctx) {
  while (r->hang.load() && !ctx->Done()) std::this_thread::sleep_for(2ms);
  return ctx->Done() ? ctx->Err() : base::Ok();
}

// A repository of `Repo`'s kind that notes its stop in the record, under `id`.
template <typename Repo>
class Recorded : public Repo {
 public:
  // The record is borrowed: it has to outlive the repository, which holds for the fixture's `rec_`
  // because the tests' pushers are locals of the test body.
  Recorded(Record* r, std::string id) : r_(r), id_(std::move(id)) {}
  base::Status Stop() override {
    // Stopping needs the record's lock, so calling the pusher's `Stop` with `rec_.mu` held would
    // deadlock.
    std::lock_guard lock(r_->mu);
    r_->stopped.push_back(id_);
    return base::Ok();
  }

 protected:
  Record* r_;

 private:
  std::string id_;
};

// Metric store double. A write that gets past the hang and the delay is counted, then either
// refused with `metric_result` or kept as a copy of its bucket and points.
class RecMetric : public Recorded<MetricRepository> {
  std::atomic<int> in_write_{0};

 public:
  using Recorded::Recorded;
  base::Status Write(const base::ContextPtr& ctx, const std::string& bucket,
                     std::vector<core::DataPoint>& points) override {
    in_write_++;
    if (r_->hang) {
      base::Status st = Hang(r_, ctx);
      in_write_--;
      if (!st) return st;
    } else {
      in_write_--;
    }
    std::this_thread::sleep_for(r_->write_delay);
    std::lock_guard lock(r_->mu);
    // Counted before the result is looked at, so refused attempts show up in `metric_calls`
    // although nothing is added to `metrics`. A write cancelled while hanging is not counted.
    r_->metric_calls++;
    if (!r_->metric_result) return r_->metric_result;
    r_->metrics.emplace_back(bucket, points);
    return base::Ok();
  }
  base::Status Stop() override {
    EXPECT_EQ(in_write_.load(), 0) << "stopped under a write";
    return Recorded::Stop();
  }
};

// Search store double. The hang comes before the delay and the lock, so a cancelled write leaves
// no documents behind and never blocks a test that reads the record.
class RecLog : public Recorded<LogRepository> {
 public:
  using Recorded::Recorded;
  base::Status WriteLogs(const base::ContextPtr& ctx,
                         const std::vector<elastic::Log>& logs) override {
    if (base::Status st = Hang(r_, ctx); !st) return st;
    std::this_thread::sleep_for(r_->write_delay);
    std::lock_guard lock(r_->mu);
    r_->logs.insert(r_->logs.end(), logs.begin(), logs.end());
    return base::Ok();
  }
};

// Heeds neither `hang` nor `write_delay`: health entries are written on the thread that calls
// `SaveHealth`, so either one would hold up the test itself.
class RecHealth : public Recorded<HealthRepository> {
 public:
  using Recorded::Recorded;
  base::Status WriteHealthEntry(const base::ContextPtr&, const records::HealthEntry& e) override {
    std::lock_guard lock(r_->mu);
    r_->health.push_back(e);
    return base::Ok();
  }
};

// Object store double. Like the log double it records an input only after the hang and the delay,
// so an upload that was cut off while hanging is missing from `uploads`.
class RecUpload : public Recorded<UploadRepository> {
 public:
  using Recorded::Recorded;
  base::Status Upload(const base::ContextPtr& ctx, const uploader::Input& in) override {
    if (base::Status st = Hang(r_, ctx); !st) return st;
    std::this_thread::sleep_for(r_->write_delay);
    std::lock_guard lock(r_->mu);
    r_->uploads.push_back(in);
    return base::Ok();
  }
};

// Builders whose repositories all write to `r`. The label of a built metric repository includes
// the token, so a test can see which credentials it was made with; the label noted at its stop has
// the host alone.
Builders RecordingBuilders(Record* r) {
  Builders b;
  b.createInfluxRepo =
      [r](const InfluxEndpoint& e) -> base::Result<std::shared_ptr<MetricRepository>> {
    // The host "bad" is the way to make a build fail. It returns before `built` is touched, so a
    // failed attempt leaves no trace in the record.
    if (e.Host == "bad") return base::Fail("influx client: bad host");
    std::lock_guard lock(r->mu);
    r->built.push_back("metric:" + e.Host + ":" + e.Token);
    return std::make_shared<RecMetric>(r, "metric:" + e.Host);
  };
  b.createElasticRepo =
      [r](const ElasticEndpoint& e) -> base::Result<std::shared_ptr<LogRepository>> {
    std::lock_guard lock(r->mu);
    r->built.push_back("log:" + e.Index);
    return std::make_shared<RecLog>(r, "log:" + e.CloudID);
  };
  b.createElasticHealthRepo =
      [r](const ElasticEndpoint& e) -> base::Result<std::shared_ptr<HealthRepository>> {
    std::lock_guard lock(r->mu);
    r->built.push_back("health:" + e.Index);
    return std::make_shared<RecHealth>(r, "health:" + e.CloudID);
  };
  b.createUploadRepo =
      [r](const UploadEndpoint& e) -> base::Result<std::shared_ptr<UploadRepository>> {
    std::lock_guard lock(r->mu);
    r->built.push_back("upload:" + e.Region);
    return std::make_shared<RecUpload>(r, "upload:" + e.Region);
  };
  return b;
}

// Makes a discovery reply: a JSON array with one resource whose payload is itself JSON held in a
// string, hence the escaping. `{"a":"b"}` goes in as `{\"a\":\"b\"}`. Only quotes and backslashes
// are escaped, so a payload must not contain raw control characters such as a newline.
std::string Resource(const std::string& type, const std::string& payload) {
  std::string quoted;
  for (char c : payload) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "[{\"type\":\"" + type + "\",\"payload\":\"" + quoted + "\"}]";
}

// Tests derive other stores from these payloads by finding and replacing a piece, such as `"t1"`
// or `tok-secret`. Those pieces must stay in the text, since `replace` throws when the search
// before it found nothing, and the first occurrence must be the intended field.
const std::string kInflux =
    R"({"host":"influx.example","influx_org_id":"o1","bucket_name":"b1","bucket_id":"bid","token":"tok-secret","token_id":"t1"})";
const std::string kElastic =
    R"({"cloud_id":"dep:ZXhhbXBsZS5jb20kZXMxJGtpYjE=","index":"logs-1","token":"es-secret"})";
const std::string kArchive =
    R"({"region":"eu-west-1","bucket":"arch","access_key_id":"AK","access_key_secret":"SK","window":"2s","size_byte":"1000"})";

// Switches on the datasets the tests use; a test that needs one off clears its entry in the
// returned copy.
records::Features AllFeatures() {
  records::Features f;
  for (std::string_view d :
       {records::kDataSetMetric, records::kDataSetLog, records::kDataSetMVAC,
        records::kDataSetAlert, records::kDataSetHealth, records::kDataSetClusterPattern,
        records::kDataSetClusterSample, records::kDataSetArchive}) {
    f.Set[std::string(d)] = true;
  }
  return f;
}

// Members are destroyed after the test body's locals, so the stub, the clock and the record are
// still there while a pusher made by `Make` shuts down.
class PusherTest : public ::testing::Test {
 protected:
  void SetUp() override { ServeAll(); }
  // Separate from `SetUp` so that a test which made a reply fail can bring the good ones back.
  void ServeAll() {
    stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, Resource("influxdb", kInflux)});
    stub_.SetReply("GET", "/v1/orgs/-/discovery/elasticco", {200, Resource("elasticco", kElastic)});
    stub_.SetReply("GET", "/v1/orgs/-/discovery/s3", {200, Resource("s3", kArchive)});
  }
  // The builders are replaced whatever `o` holds, so a test that wants its own has to call
  // `NewPusher` directly. The clock is replaced only if it is still the real one, and the health
  // registry only if none was given.
  base::Result<std::shared_ptr<Pusher>> Make(records::Features f = AllFeatures(),
                                             std::string org = "org-1",
                                             PusherOptions o = PusherOptions{}) {
    o.builders = RecordingBuilders(&rec_);
    if (o.clock == &base::RealClock()) o.clock = &clock_;
    if (o.health == nullptr) o.health = &health_;
    return NewPusher(std::move(f), "prod", "conf-1", std::move(org),
                     std::shared_ptr<types::AdminClient>(admin::NewClient(stub_.URL(), "key")),
                     std::move(o));
  }
  // Waits for the three queues in turn; the long limits matter only when something is stuck. A
  // failed assertion here leaves this helper but not the calling test, which then goes on to its
  // own checks.
  void Drain(Pusher& p) {
    ASSERT_TRUE(p.MetricQueue().Drain(testwait::ScaledWait(60s)));
    ASSERT_TRUE(p.LogQueue().Drain(testwait::ScaledWait(60s)));
    ASSERT_TRUE(p.UploadQueue().Drain(testwait::ScaledWait(60s)));
  }

  health::Registry health_;  // before the pushers the tests make, so that it outlives them
  backend_stub::BackendStub stub_;
  base::FakeClock clock_;
  Record rec_;
};

std::shared_ptr<const records::ObservationGroup> Group(
    records::ObservationAttributes attrs,
    std::vector<std::shared_ptr<const records::Observation>> obs) {
  auto g = std::make_shared<records::ObservationGroup>();
  g->Attributes = std::make_shared<const records::ObservationAttributes>(std::move(attrs));
  g->Observations = std::move(obs);
  return g;
}

// Builds an observation with a fixed time in nanoseconds. `IntValue` stays unset, which is why the
// integer-only case further down makes its observation by hand.
std::shared_ptr<const records::Observation> Obs(
    std::optional<std::string> text, std::optional<double> value = std::nullopt,
    records::TagMap tags = {}, std::shared_ptr<const std::string> bytes = nullptr) {
  auto o = std::make_shared<records::Observation>();
  o->Timestamp = 1609791309123456789;
  o->StringValue = std::move(text);
  o->FloatValue = value;
  o->Tags = std::move(tags);
  o->BinaryValue = std::move(bytes);
  return o;
}

// The name, source and pattern are the same for every group, so what a test sees change comes from
// the log type, the source type or the tags it adds.
records::ObservationAttributes Attrs(std::string log_type, std::string source_type = "File") {
  records::ObservationAttributes a;
  a.Name = "errors.count";
  a.SourceType = std::move(source_type);
  a.SourceName = "/var/log/app.log";
  a.StatType = "count";
  a.LogType = std::move(log_type);
  a.LogPattern = "user <*> logged in";
  return a;
}

// One batch with a metric, a log and an archive group has to be split into one work item per
// queue, each delivered once.
TEST_F(PusherTest, OneBatchOfEachKindGivesOneItemPerQueue) {
  auto p = Make();
  ASSERT_TRUE(p) << p.error().message();
  records::Observations batch;
  batch.Groups.push_back(
      Group(Attrs("metric"), {Obs(std::nullopt, 2.5, {{"build_version", "v1"}})}));
  batch.Groups.push_back(Group(Attrs("log"), {Obs("a line")}));
  batch.Groups.push_back(Group(
      Attrs("archive"),
      {Obs(std::nullopt, std::nullopt, {}, std::make_shared<const std::string>("gz bytes"))}));
  ASSERT_TRUE((*p)->BatchPush(batch));
  Drain(**p);
  EXPECT_EQ((*p)->MetricQueue().SuccessCount(), 1);
  EXPECT_EQ((*p)->LogQueue().SuccessCount(), 1);
  EXPECT_EQ((*p)->UploadQueue().SuccessCount(), 1);
  std::lock_guard lock(rec_.mu);
  ASSERT_EQ(rec_.metrics.size(), 1u);
  EXPECT_EQ(rec_.metrics[0].first, "b1");
  const core::DataPoint& pt = rec_.metrics[0].second.at(0);
  EXPECT_EQ(pt.Val, 2.5);
  // Points keep the nanoseconds, while documents carry milliseconds: 1609791309123456789 arrives
  // in the log below as 1609791309123.
  EXPECT_EQ(pt.Nanosec, 1609791309123456789);
  // The tag `build_version` is renamed, not copied, so the old key must be gone from the point.
  EXPECT_EQ(pt.Attributes.at("buildVersion"), "v1");
  EXPECT_EQ(pt.Attributes.count("build_version"), 0u);
  EXPECT_EQ(pt.Attributes.at("source"), "/var/log/app.log");
  EXPECT_EQ(pt.Attributes.at("statType"), "count");
  ASSERT_EQ(rec_.logs.size(), 1u);
  EXPECT_EQ(rec_.logs[0].Timestamp, 1609791309123);
  EXPECT_EQ(rec_.logs[0].OrgID, "org-1");
  ASSERT_EQ(rec_.uploads.size(), 1u);
  EXPECT_EQ(rec_.uploads[0].Bucket, "arch");
  EXPECT_FALSE(rec_.uploads[0].Compressed);
  EXPECT_EQ(*rec_.uploads[0].Data, "gz bytes");
  // The host name is quoted because a dot in it would otherwise match any character. 36 is the
  // length of a UUID in text form, hyphens included.
  const RE2 key(R"(\d{4}/\d{2}/\d{2}/\d{2}/prod/)" + RE2::QuoteMeta(host::HostName()) +
                R"(/[0-9a-f-]{36}\.log\.gz)");
  EXPECT_TRUE(RE2::FullMatch(rec_.uploads[0].Key, key)) << rec_.uploads[0].Key;
}

// Runs one observation per case through a pusher of its own, because the features are fixed at
// construction. An observation with text and a value becomes a document if its dataset is accepted
// and a point otherwise, never both. An observation that fits no rule, or whose tags cannot be
// parsed, is dropped.
TEST_F(PusherTest, ObservationsAreSortedByTheFirstRuleThatApplies) {
  // `docs` and `points` are compared in every case. `check` runs only when a document came out, so
  // cases that expect none leave it null.
  struct Case {
    const char* name;
    std::string log_type;
    std::shared_ptr<const records::Observation> obs;
    bool metric_on;
    // What comes out: a document (with these fields), a metric point, or nothing.
    int docs, points;
    std::function<void(const elastic::Log&)> check;
    std::string source_type = "File";
    records::TagMap custom = {};
  };
  const std::vector<Case> cases = {
      {"mvac without capture id", "mvac", Obs("ctx line"), true, 0, 0, nullptr},
      {"mvac with capture id", "mvac", Obs("ctx line", std::nullopt, {{"capture_id", "c-9"}}), true,
       1, 0,
       [](const elastic::Log& d) {
         EXPECT_EQ(d.MvacID, "c-9");
         EXPECT_EQ(d.Type, "mvac");
       }},
      {"pattern count without score", "cluster_pattern",
       Obs("ignored", std::nullopt, {{"pattern_count", "12"}}), true, 1, 0,
       [](const elastic::Log& d) {
         // The number comes from the `pattern_count` tag and the name from the group's pattern.
         // The observation's own text is left out of the document, and a missing `sentiment_score`
         // counts as 0.
         EXPECT_EQ(d.Value, 12);
         EXPECT_EQ(d.Score, 0);
         EXPECT_EQ(d.Name, "user <*> logged in");
         EXPECT_EQ(d.Message, "");
       }},
      {"pattern count not a number", "cluster_pattern",
       Obs("x", std::nullopt, {{"pattern_count", "x"}}), true, 0, 0, nullptr},
      {"pattern score not a number", "cluster_pattern",
       Obs("x", std::nullopt, {{"pattern_count", "3"}, {"sentiment_score", "bad"}}), true, 0, 0,
       nullptr},
      {"sample named by its pattern", "cluster_sample", Obs("user 7 logged in"), true, 1, 0,
       [](const elastic::Log& d) {
         EXPECT_EQ(d.Name, "user <*> logged in");
         EXPECT_EQ(d.Message, "user 7 logged in");
       }},
      {"text and value, dataset accepted", "log", Obs("line", 1.0), true, 1, 0, nullptr},
      {"text and value, dataset not accepted", "topk", Obs("line", 1.0), true, 0, 1, nullptr},
      {"metric off", "metric", Obs(std::nullopt, 1.0), false, 0, 0, nullptr},
      {"integer only", "metric",
       [] {
         // Only a float value makes a metric point; an integer alone yields nothing even with
         // metrics on.
         auto o = std::make_shared<records::Observation>();
         o->IntValue = 3;
         return std::shared_ptr<const records::Observation>(o);
       }(),
       true, 0, 0, nullptr},
      {"k8s tags",
       "log",
       Obs("line"),
       true,
       1,
       0,
       [](const elastic::Log& d) {
         // Kubernetes fields are filled from the group's custom tags; one without a tag, here the
         // namespace, stays empty.
         EXPECT_EQ(d.K8sPodName, "web-1");
         EXPECT_EQ(d.K8sNamespace, "");
         EXPECT_FALSE(d.LogicalSource.empty());
       },
       "K8s",
       {{"pod_name", "web-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is shared by all cases, so the documents and points of the previous one have to
    // go first.
    rec_.Clear();
    records::Features f = AllFeatures();
    f.Set["metric"] = c.metric_on;
    auto p = Make(f);
    ASSERT_TRUE(p);
    records::ObservationAttributes a = Attrs(c.log_type, c.source_type);
    a.CustomTags = c.custom;
    records::Observations batch;
    batch.Groups.push_back(Group(a, {c.obs}));
    // Dropping an observation is no error: the push succeeds even in the cases where nothing comes
    // out.
    ASSERT_TRUE((*p)->BatchPush(batch));
    Drain(**p);
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(static_cast<int>(rec_.logs.size()), c.docs);
    // `metrics` has one entry per write, not per point; the two agree here because each case
    // pushes a single observation.
    EXPECT_EQ(static_cast<int>(rec_.metrics.size()), c.points);
    if (c.check && !rec_.logs.empty()) c.check(rec_.logs[0]);
  }
}

// A custom tag named `source` must not displace the group's real source name, while other custom
// tags pass through unchanged.
TEST_F(PusherTest, CustomTagSourceIsReplacedAndKeysDifferOnlyInTheirUUID) {
  auto p = Make();
  ASSERT_TRUE(p);
  records::ObservationAttributes a = Attrs("metric");
  a.CustomTags = {{"source", "mine"}, {"team", "web"}};
  records::Observations batch;
  batch.Groups.push_back(Group(a, {Obs(std::nullopt, 1.0)}));
  ASSERT_TRUE((*p)->BatchPush(batch));
  Drain(**p);
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.metrics.at(0).second.at(0).Attributes.at("source"), "/var/log/app.log");
    EXPECT_EQ(rec_.metrics.at(0).second.at(0).Attributes.at("team"), "web");
  }
  // Both keys are made from one reading of the clock, since two readings could fall on either side
  // of an hour and differ in their date part.
  const auto now = std::chrono::system_clock::now();
  const std::string k1 = ArchiveKey(now, "t", "h"), k2 = ArchiveKey(now, "t", "h");
  EXPECT_NE(k1, k2);
  // 43 characters are the 36 of the UUID and the 7 of ".log.gz"; everything before them must be
  // equal.
  EXPECT_EQ(k1.substr(0, k1.size() - 43), k2.substr(0, k2.size() - 43));
  // The date path is in UTC: 1609791309 is 20:15:09 on 4 January 2021, which gives the hour
  // directory "20".
  EXPECT_EQ(ArchiveKey(std::chrono::system_clock::from_time_t(1609791309), "t", "h").substr(0, 14),
            "2021/01/04/20/");
}

// An alert without an MVAC is refused while its dataset is on. With the alert and health datasets
// off, both calls succeed and write nothing.
TEST_F(PusherTest, AlertsAndHealthFollowTheirDatasets) {
  records::Features f = AllFeatures();
  auto p = Make(f);
  ASSERT_TRUE(p);
  records::AlertRecord alert;
  alert.MetricName = "errors.count";
  alert.Timestamp = 1700000000000;
  alert.Title = "Too many";
  alert.SourceType = "Docker";
  alert.DockerContainerName = "web";
  auto st = (*p)->SaveAlert(alert);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AlertRecord must have MVAC");
  alert.MVAC = "m-1";
  ASSERT_TRUE((*p)->SaveAlert(alert));
  records::HealthEntry e;
  e.Name = "x";
  ASSERT_TRUE((*p)->SaveHealth(e));
  // Needed for the alert, which goes through a queue; the health entry was already written when
  // `SaveHealth` returned.
  Drain(**p);
  {
    std::lock_guard lock(rec_.mu);
    ASSERT_EQ(rec_.logs.size(), 1u);
    EXPECT_EQ(rec_.logs[0].Type, "alert");
    EXPECT_EQ(rec_.logs[0].MvacID, "m-1");
    EXPECT_EQ(rec_.logs[0].Timestamp, 1700000000000);
    EXPECT_EQ(rec_.logs[0].DockerContainerName, "web");
    EXPECT_EQ(rec_.health.size(), 1u);
  }
  ASSERT_TRUE((*p)->Stop());

  f.Set["alert"] = false;
  f.Set["health"] = false;
  auto q = Make(f);
  ASSERT_TRUE(q);
  // The alert is invalid again, yet the call below succeeds: with the dataset off it is ignored
  // before the MVAC check can refuse it.
  alert.MVAC.clear();
  EXPECT_TRUE((*q)->SaveAlert(alert));
  EXPECT_TRUE((*q)->SaveHealth(e));
  std::lock_guard lock(rec_.mu);
  // Still the one entry from the first pusher.
  EXPECT_EQ(rec_.health.size(), 1u);
}

// A pusher without an organisation asks the control plane nothing, registers no health and accepts
// pushes without effect. For an enabled one, a second `Stop` succeeds without stopping the
// repositories again, and the health entry disappears with the first.
TEST_F(PusherTest, EmptyOrgDisablesEverythingAndSecondStopIsSilent) {
  auto p = Make(AllFeatures(), "");
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->Running());
  EXPECT_TRUE(stub_.Requests().empty());
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("log"), {Obs("a line")}));
  EXPECT_TRUE((*p)->BatchPush(batch));
  EXPECT_EQ((*p)->GetArchiveStoreConf(), nullptr);
  EXPECT_TRUE((*p)->Stop());
  EXPECT_EQ(health_.View(std::string(kPusherName)), nullptr);

  auto q = Make();
  ASSERT_TRUE(q);
  EXPECT_NE(health_.View(std::string(kPusherName)), nullptr);
  EXPECT_TRUE((*q)->Stop());
  EXPECT_TRUE((*q)->Stop());
  EXPECT_EQ(health_.View(std::string(kPusherName)), nullptr);
  std::lock_guard lock(rec_.mu);
  // Stopped once each, in the pusher's order.
  EXPECT_EQ(rec_.stopped, (std::vector<std::string>{
                              "metric:influx.example", "log:dep:ZXhhbXBsZS5jb20kZXMxJGtpYjE=",
                              "health:dep:ZXhhbXBsZS5jb20kZXMxJGtpYjE=", "upload:eu-west-1"}));
}

// The log queue has one worker, so ten writes of 20 ms take at least 200 ms and most are still
// queued when `Stop` is called. All ten must arrive.
TEST_F(PusherTest, StopDeliversWhatIsQueuedWithinItsDrainTime) {
  rec_.write_delay = 20ms;
  PusherOptions o;
  o.stop_drain = 60s;  // ample for the ten slow writes however loaded the machine
  auto p = Make(AllFeatures(), "org-1", o);
  ASSERT_TRUE(p);
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("log"), {Obs("a line")}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*p)->BatchPush(batch));
  ASSERT_TRUE((*p)->Stop());
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.logs.size(), 10u);
}

// With the stores hanging, `Stop` has to cancel the running writes once its 200 ms are up. The
// metric retry limit of an hour makes sure that a stop waiting out the retries would be noticed.
TEST_F(PusherTest, StoresThatNeverAnswerDoNotHoldTheStop) {
  rec_.hang = true;
  PusherOptions o;
  o.stop_drain = 200ms;
  o.metric_retry_interval = 1ms;
  o.metric_retry_limit = 1h;
  auto p = Make(AllFeatures(), "org-1", o);
  ASSERT_TRUE(p);
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("metric"), {Obs(std::nullopt, 1.0)}));
  batch.Groups.push_back(Group(Attrs("log"), {Obs("a line")}));
  batch.Groups.push_back(Group(Attrs("archive"), {Obs(std::nullopt, std::nullopt, {},
                                                      std::make_shared<const std::string>("gz"))}));
  // Several batches, so that more items wait behind the one each worker is stuck on; those must
  // not hold up the stop either.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*p)->BatchPush(batch));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Stop());
  // The stop gave the queues the drain time it was given: with the default one it would take
  // this long at least.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStopDrain);
  std::lock_guard lock(rec_.mu);
  EXPECT_TRUE(rec_.metrics.empty());
  EXPECT_TRUE(rec_.logs.empty());
  EXPECT_TRUE(rec_.uploads.empty());
  // Every repository is stopped, after its writes ended.
  EXPECT_EQ(rec_.stopped.size(), 4u);
}

// The budget of 100 bytes has room for one buffer of 80 but not for two, which would need 160.
// `BatchPush` therefore blocks its caller until the upload before it has given its bytes back.
TEST_F(PusherTest, UploadsWaitForRoomWithinTheByteBound) {
  rec_.write_delay = 50ms;
  PusherOptions o;
  o.max_queued_upload_bytes = 100;
  auto p = Make(AllFeatures(), "org-1", o);
  ASSERT_TRUE(p);
  auto big = std::make_shared<const std::string>(80, 'x');
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("archive"), {Obs(std::nullopt, std::nullopt, {}, big)}));
  // The first push returns at once, the second after about 50 ms and the third after about 100 ms;
  // the check asks for 90 to leave some slack.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*p)->BatchPush(batch));
  // Each push beyond the first waited for the previous upload to finish.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  ASSERT_TRUE((*p)->Stop());
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.uploads.size(), 3u);
}

// An error marked permanent ends the delivery at the first attempt. With a first wait of 1 ms and
// a limit of 200 ms, a retried error would have raised `metric_calls` above 1.
TEST_F(PusherTest, MetricWritesRetryButNotAPermanentRefusal) {
  PusherOptions o;
  o.metric_retry_interval = 1ms;
  o.metric_retry_limit = 200ms;
  auto p = Make(AllFeatures(), "org-1", o);
  ASSERT_TRUE(p);
  {
    std::lock_guard lock(rec_.mu);
    rec_.metric_result = base::Fail(retry::Permanent(base::Error("401 unauthorized")));
  }
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("metric"), {Obs(std::nullopt, 1.0)}));
  ASSERT_TRUE((*p)->BatchPush(batch));
  Drain(**p);
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.metric_calls, 1);
  EXPECT_EQ((*p)->MetricQueue().ErrorCount(), 1);
}

// Goes through successive discoveries on one pusher: unchanged stores, a new search store beside
// an unsupported metric type, and a metric store that cannot be built.
TEST_F(PusherTest, DiscoveryRebuildsOnlyOnANewStoreAndKeepsTheOldSetOnFailure) {
  auto p = Make();
  ASSERT_TRUE(p);
  {
    std::lock_guard lock(rec_.mu);
    // One repository per kind, in discovery order. The health index is not in the served payload,
    // which names only "logs-1"; the pusher supplies it.
    EXPECT_EQ(rec_.built,
              (std::vector<std::string>{"metric:influx.example:tok-secret", "log:logs-1",
                                        "health:mv-agent-health", "upload:eu-west-1"}));
  }
  auto conf = (*p)->GetArchiveStoreConf();
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->Window, "2s");

  // Identical answers, a new token id, new archive settings alone: nothing is built.
  std::string influx = kInflux;
  // The token id does not identify a store, unlike the host or the token, so this change must not
  // lead to a rebuild.
  influx.replace(influx.find("\"t1\""), 4, "\"t2\"");
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, Resource("influxdb", influx)});
  std::string archive = kArchive;
  archive.replace(archive.find("\"2s\""), 4, "\"9s\"");
  stub_.SetReply("GET", "/v1/orgs/-/discovery/s3", {200, Resource("s3", archive)});
  ASSERT_TRUE((*p)->DiscoverNow(base::Background()));
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.built.size(), 4u);
    EXPECT_TRUE(rec_.stopped.empty());
  }
  // New archive settings take effect although the upload repository was kept.
  EXPECT_EQ((*p)->GetArchiveStoreConf()->Window, "9s");

  // An unsupported type fails its step alone; a failing builder keeps the old repository.
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, Resource("prometheus", kInflux)});
  std::string elastic = kElastic;
  elastic.replace(elastic.find("logs-1"), 6, "logs-2");
  stub_.SetReply("GET", "/v1/orgs/-/discovery/elasticco", {200, Resource("elasticco", elastic)});
  auto st = (*p)->DiscoverNow(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(
                "metric backend type \"prometheus\" is not supported by this version of agent"),
            std::string::npos);
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.built.back(), "health:mv-agent-health");
    // The four from construction plus a new log and a new health repository, since both are built
    // from the same search store settings. The failed metric step did not keep the search store
    // step from running.
    EXPECT_EQ(rec_.built.size(), 6u);
    // The replaced log and health repositories had no write in flight: stopped at once.
    EXPECT_EQ(rec_.stopped.size(), 2u);
  }
  std::string bad = kInflux;
  bad.replace(bad.find("influx.example"), 14, "bad");
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, Resource("influxdb", bad)});
  st = (*p)->DiscoverNow(base::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("influx client: bad host"), std::string::npos);
  // The error is passed on to the caller and may be logged, so it must not contain the store's
  // token.
  EXPECT_EQ(st.error().message().find("tok-secret"), std::string::npos);
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("metric"), {Obs(std::nullopt, 1.0)}));
  ASSERT_TRUE((*p)->BatchPush(batch));
  Drain(**p);
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.metrics.size(), 1u);  // the old repository still writes
}

// The same refusal has two outcomes: during construction it is returned and no health entry is
// left behind, while in a periodic discovery the pusher keeps running.
TEST_F(PusherTest, FirstDiscoveryFailureFailsConstructionALaterOneOnlyLogs) {
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {403, "refused"});
  auto p = Make();
  ASSERT_FALSE(p);
  EXPECT_EQ(health_.View(std::string(kPusherName)), nullptr);

  ServeAll();
  PusherOptions o;
  o.discovery_interval = 10min;
  auto q = Make(AllFeatures(), "org-1", o);
  ASSERT_TRUE(q);
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {403, "refused"});
  // Forgets the requests made during construction, so that the one awaited below can only come
  // from the periodic discovery.
  stub_.ClearRequests();
  // The run task has to be waiting on the fake clock before time is moved, or the advance could
  // come too early to wake it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10min);
  EXPECT_TRUE(
      testwait::Eventually([&] { return !stub_.RequestsTo("/v1/orgs/-/discovery/s3").empty(); }));
  EXPECT_TRUE((*q)->Running());
  EXPECT_TRUE((*q)->Stop());
}

// Discovery asks only for stores that an enabled dataset needs: without the archive dataset the
// object store is not requested.
TEST_F(PusherTest, OnlyLogAndMetricStillAskForTheSearchStore) {
  records::Features f;
  f.Set["log"] = true;
  f.Set["metric"] = true;
  auto p = Make(f);
  ASSERT_TRUE(p);
  EXPECT_FALSE(stub_.RequestsTo("/v1/orgs/-/discovery/elasticco").empty());
  EXPECT_TRUE(stub_.RequestsTo("/v1/orgs/-/discovery/s3").empty());
}

// Twenty characters is the boundary: an id of 25 or of exactly 20 keeps its first 20, one of 5
// keeps 4, and an empty id stays empty without the marker.
TEST_F(PusherTest, MaskCloudID) {
  EXPECT_EQ(maskCloudID(""), "");
  EXPECT_EQ(maskCloudID(std::string(25, 'a')), std::string(20, 'a') + "***WITHHELD***");
  EXPECT_EQ(maskCloudID(std::string(20, 'b')), std::string(20, 'b') + "***WITHHELD***");
  EXPECT_EQ(maskCloudID("abcde"), "abcd***WITHHELD***");
}

// Four threads push while discovery replaces the metric store twenty times, so swaps and writes
// overlap.
TEST_F(PusherTest, SwapsUnderConcurrentWritesStopEachRepositoryAfterItsLastWrite) {
  rec_.write_delay = 1ms;
  auto p = Make();
  ASSERT_TRUE(p);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      records::Observations batch;
      batch.Groups.push_back(Group(Attrs("metric"), {Obs(std::nullopt, 1.0)}));
      batch.Groups.push_back(Group(Attrs("log"), {Obs("l")}));
      while (!done.load()) ASSERT_TRUE((*p)->BatchPush(batch));
    });
  }
  for (int i = 0; i < 20; ++i) {
    std::string influx = kInflux;
    // The host stays the same, so it is the token alone that makes each answer a new store.
    influx.replace(influx.find("tok-secret"), 10, "tok-" + std::to_string(i));
    stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, Resource("influxdb", influx)});
    ASSERT_TRUE((*p)->DiscoverNow(base::Background()));
  }
  done = true;
  // The writers use `p` and `done` by reference and must have ended before the pusher is stopped.
  for (auto& w : writers) w.join();
  ASSERT_TRUE((*p)->Stop());
  std::lock_guard lock(rec_.mu);
  // The repository from construction and its twenty replacements make 21, each stopped once. They
  // share one label, as the host never changes, so they are counted by prefix.
  EXPECT_EQ(std::count_if(rec_.stopped.begin(), rec_.stopped.end(),
                          [](const std::string& s) { return s.starts_with("metric:"); }),
            21);
}

// An archive buffer goes through the real object-store uploader into a local object store, under
// the key the pusher makes.
TEST_F(PusherTest, AnArchiveReachesTheObjectStoreThroughTheUploader) {
  s3ext::testing::S3rverPeer peer{MV_NODE_PROGRAM, MV_NODE_PEERS_DIR};
  // The peer runs under Node; where it cannot be started the test is skipped, not failed.
  if (const std::string why = peer.Unavailable(); !why.empty()) MV_SKIP_WITHOUT_PEER(why);
  ASSERT_TRUE(peer.Start("arch"));
  s3ext::testing::ScopedEnv env;
  // Directs the S3 clients to the local peer, for the pusher's uploader as well as the reader
  // below, so it is set before either is built.
  env.Set("AWS_ENDPOINT_URL_S3", peer.Endpoint());
  const std::string key(s3ext::testing::kPeerKey);
  stub_.SetReply("GET", "/v1/orgs/-/discovery/s3",
                 {200, Resource("s3", R"({"region":"us-east-1","bucket":"arch","access_key_id":")" +
                                          key + R"(","access_key_secret":")" + key +
                                          R"(","window":"2s","size_byte":"1000"})")});
  PusherOptions o;
  o.builders = RecordingBuilders(&rec_);
  // Only the upload builder is real; metrics and documents still go to the recorders. `Make` would
  // put the recording one back, which is why `NewPusher` is called directly here.
  o.builders.createUploadRepo = DefaultBuilders().createUploadRepo;
  o.clock = &clock_;
  auto p = NewPusher(AllFeatures(), "prod", "conf-1", "org-1",
                     std::shared_ptr<types::AdminClient>(admin::NewClient(stub_.URL(), "key")),
                     std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  // The two gzip magic bytes followed by plain text: the pusher and the uploader have to pass the
  // buffer on as it is. The literal is split because the "a" of "archive" would otherwise be read
  // as another hex digit of the escape.
  const std::string gz = std::string("\x1f\x8b", 2) + "archive bytes";
  records::Observations batch;
  batch.Groups.push_back(Group(Attrs("archive"), {Obs(std::nullopt, std::nullopt, {},
                                                      std::make_shared<const std::string>(gz))}));
  ASSERT_TRUE((*p)->BatchPush(batch));
  Drain(**p);
  EXPECT_EQ((*p)->UploadQueue().SuccessCount(), 1);
  ASSERT_TRUE((*p)->Stop());

  // A second client, independent of the pusher, reads the bucket, so the key and the bytes are
  // checked as the store holds them.
  auto config = s3ext::NewConfig("us-east-1", {key, key, "", "test"});
  ASSERT_TRUE(config);
  s3ext::Client reader(*config);
  auto keys = reader.ListObjects("arch", "");
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  const RE2 pattern(R"(\d{4}/\d{2}/\d{2}/\d{2}/prod/)" + RE2::QuoteMeta(host::HostName()) +
                    R"(/[0-9a-f-]{36}\.log\.gz)");
  EXPECT_TRUE(RE2::FullMatch(keys->at(0), pattern)) << keys->at(0);
  auto got = reader.GetObject("arch", keys->at(0));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, gz);
}

}  // namespace
}  // namespace mv::morvantis
