/*
 * Exercises the abstract interfaces of the message and push pipeline through small working fakes
 * and gMock classes, mostly called through base-class references or pointers. Batches go to
 * pushers, which filter groups by the LogType in their attributes. Messages go through an
 * ingester, which shows them to its digesters and then hands them to a sink that several ingesters
 * may share. Factories build these pieces from a SourceDef, and a bus passes events to the
 * subscribers of their type. Several fakes hold raw pointers they do not own, so what these point
 * to must stay alive while the fake is used.
 */
#include "internal/types/interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/ilog/log_buffer.h"
#include "internal/types/clusters.h"

namespace mv::types {
namespace {

using records::AgentSelfLogsBackend;
using records::ArchiveStoreBackend;
using records::ArchiveStoreConf;
using records::EventType;
using records::kEventPipelineDefAdded;
using records::kEventPipelineDefRemoved;
using records::LogBackend;
using records::MetricBackend;
using records::NewFeatures;
using records::Observation;
using records::ObservationAttributes;
using records::ObservationGroup;
using records::Observations;
using records::PipelineDef;
using records::ProcessGroup;
using records::RuleThreshold;
using records::SourceDef;
using records::StatBeatType;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Return;

// Keeps the groups whose dataset it accepts, as every pusher does.
class RecordingPusher : public Pusher {
 public:
  // NewFeatures returns the feature set together with a status. Only the set is kept, so the
  // comma-separated list passed in must be a valid one.
  explicit RecordingPusher(std::string features) : features_(NewFeatures(features).first) {}
  base::Status BatchPush(const Observations& batch) override {
    for (const auto& g : batch.Groups) {
      // Keeping g adds an owner to the shared group, so the batch stays whole for the next pusher.
      // Other datasets are skipped without an error.
      if (features_.Contains(g->Attributes->LogType)) kept_.push_back(g);
    }
    return base::Ok();
  }
  records::Features Features() const override { return features_; }
  std::vector<std::shared_ptr<const ObservationGroup>> kept_;

 private:
  records::Features features_;
};

// A mock serves where a test must choose what a call returns, such as an error from SaveHealth or
// a null archive configuration.
class MockInternalPusher : public InternalPusher {
 public:
  MOCK_METHOD(base::Status, BatchPush, (const Observations&), (override));
  MOCK_METHOD(records::Features, Features, (), (const, override));
  MOCK_METHOD(std::string, Name, (), (const, override));
  MOCK_METHOD(base::Status, Stop, (), (override));
  MOCK_METHOD(std::shared_ptr<const ArchiveStoreConf>, GetArchiveStoreConf, (), (const, override));
  MOCK_METHOD(base::Status, SaveAlert, (const records::AlertRecord&), (override));
  MOCK_METHOD(base::Status, SaveHealth, (const records::HealthEntry&), (override));
};

class MockNotifier : public StoppableNotifier {
 public:
  MOCK_METHOD(NotifyResult, Notify,
              (const ObservationAttributes&, const std::vector<NotifyObject>&, const std::string&),
              (override));
  MOCK_METHOD(std::string, Name, (), (const, override));
  MOCK_METHOD(base::Status, Stop, (), (override));
};

class MockAdminClient : public AdminClient {
 public:
  MOCK_METHOD(base::Result<std::shared_ptr<const AgentSelfLogsBackend>>, GetAgentLogConfiguration,
              (const ContextPtr&), (override));
  MOCK_METHOD(base::Result<std::vector<records::AlertRecord>>, GetAlertsByTag,
              (const ContextPtr&, TimePoint, TimePoint), (override));
  MOCK_METHOD(base::Result<std::shared_ptr<const ArchiveStoreBackend>>, GetArchiveBackend,
              (const ContextPtr&), (override));
  MOCK_METHOD(base::Result<records::DataPreferences>, GetDataPreferences, (const ContextPtr&),
              (override));
  MOCK_METHOD(base::Result<std::shared_ptr<const LogBackend>>, GetLogBackend, (const ContextPtr&),
              (override));
  MOCK_METHOD(base::Result<std::shared_ptr<const MetricBackend>>, GetMetricBackend,
              (const ContextPtr&), (override));
  MOCK_METHOD(base::Result<core::SentimentWords>, GetSentimentWords, (const ContextPtr&),
              (override));
  // The map parameter has parentheses of its own because the comma between its template arguments
  // would otherwise split it into two macro arguments.
  MOCK_METHOD(base::Result<std::vector<records::AlertRecord>>, GetSimilarAlerts,
              (const ContextPtr&, std::chrono::nanoseconds, const std::string&, const std::string&,
               const std::string&, (const std::map<std::string, std::string>&)),
              (override));
  MOCK_METHOD(base::Status, PostSelfLogs, (const ContextPtr&, const core::LogIngestRequest&),
              (override));
  MOCK_METHOD(std::string, Name, (), (const, override));
  MOCK_METHOD(base::Status, Stop, (), (override));
};

class MockStatBeater : public StatBeater {
 public:
  MOCK_METHOD(void, Activate, (StatBeatType, const std::string&, const std::vector<ProcessGroup>&),
              (override));
};

class MockThresholdChecker : public ThresholdChecker {
 public:
  MOCK_METHOD(std::string, Name, (), (const, override));
  // Return type and parameter are both wrapped in parentheses, as each has a comma that the macro
  // would take for a separator.
  MOCK_METHOD((std::map<std::string, double>), Process, ((const std::map<std::string, double>&)),
              (override));
  MOCK_METHOD(void, SetThreshold, (const std::string&, const std::string&, const RuleThreshold&),
              (override));
  MOCK_METHOD(base::Status, Start, (), (override));
  MOCK_METHOD(base::Status, Stop, (), (override));
};

// Counts the bytes of each message it sees.
class CountingDigester : public Digester {
 public:
  void Digest(const ilog::Message& msg) override { bytes_ += msg.Size(); }
  std::string Name() const override { return "counting"; }
  base::Status Stop() override { return base::Ok(); }
  double bytes_ = 0;
};

// Shows both outcomes of Create: a digester for an ordinary source, an error for a statistics
// source. SinkIngesterFactory answers that error by going on without a digester.
class CountingDigesterFactory : public DigesterFactory {
 public:
  base::Result<std::unique_ptr<Digester>> Create(const std::string&,
                                                 const SourceDef& source) override {
    if (source.IsStatSource()) return base::Fail("statistics sources are not digested");
    return std::make_unique<CountingDigester>();
  }
  std::string Name() const override { return "counting-factory"; }
  base::Status Stop() override { return base::Ok(); }
};

// Keeps what is delivered, in order.
class VectorSink : public MessageSink {
 public:
  // Moves the messages out of the caller's vector and then clears it, so that the caller gets back
  // an empty vector and not a row of moved-from messages.
  size_t Deliver(std::vector<ilog::Message>& msgs, const ContextPtr&) override {
    for (ilog::Message& m : msgs) got.push_back(std::move(m));
    msgs.clear();
    return 0;
  }
  std::vector<ilog::Message> got;
};

// Runs its digesters, then hands the message to the shared sink.
class SinkIngester : public Ingester {
 public:
  SinkIngester(std::string name, std::shared_ptr<MessageSink> sink,
               std::unique_ptr<Digester> digester)
      : name_(std::move(name)), sink_(std::move(sink)), digester_(std::move(digester)) {}
  // The digester has to see msg before it is moved into the vector, since its contents can't be
  // relied on afterwards. Without a digester the message goes straight to the sink.
  void Ingest(ilog::Message msg) override {
    if (digester_) digester_->Digest(msg);
    std::vector<ilog::Message> one;
    one.push_back(std::move(msg));
    (void)sink_->Deliver(one, nullptr);
  }
  std::string Name() const override { return name_; }
  // Only the digester is stopped: other ingesters may still deliver to the shared sink.
  base::Status Stop() override { return digester_ ? digester_->Stop() : base::Ok(); }

 private:
  std::string name_;
  std::shared_ptr<MessageSink> sink_;
  std::unique_ptr<Digester> digester_;
};

class SinkIngesterFactory : public IngesterFactory {
 public:
  explicit SinkIngesterFactory(DigesterFactory* digesters) : digesters_(digesters) {}
  base::Result<std::unique_ptr<Ingester>> Create(const std::string& workflow,
                                                 const std::shared_ptr<MessageSink>& sink,
                                                 const SourceDef& source) override {
    std::unique_ptr<Digester> d;
    // When Create fails, d stays null, so a statistics source still gets an ingester, one that
    // passes messages on undigested.
    if (auto made = digesters_->Create(workflow, source)) d = std::move(*made);
    // For workflow "wf" and a File source with path /a the name becomes "wf/|stat||File|/a", so
    // sources that differ in path get differently named ingesters.
    return std::make_unique<SinkIngester>(workflow + "/" + source.Name(), sink, std::move(d));
  }

 private:
  // Borrowed: the digester factory must outlive this one, as each Create calls it.
  DigesterFactory* digesters_;
};

// Runs its digesters, then hands the message to a sink.
class ListIngester : public Ingester {
 public:
  // Takes over the digesters but only borrows the sink, which must outlive the ingester.
  ListIngester(std::vector<std::unique_ptr<Digester>> digesters, std::vector<ilog::Message>* sink)
      : digesters_(std::move(digesters)), sink_(sink) {}
  void Ingest(ilog::Message msg) override {
    for (auto& d : digesters_) d->Digest(msg);
    sink_->push_back(std::move(msg));
  }
  std::string Name() const override { return "list"; }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::vector<std::unique_ptr<Digester>> digesters_;
  std::vector<ilog::Message>* sink_;
};

// Each Read asks the borrowed buffer again, so it returns what the buffer holds at that moment,
// not at construction.
class BufferContext : public ContextProvider {
 public:
  explicit BufferContext(ilog::LogBuffer* buffer) : buffer_(buffer) {}
  std::vector<ilog::ConstLogPtr> Read() const override { return buffer_->Read(); }

 private:
  ilog::LogBuffer* buffer_;
};

// Gathers written bytes in one string and turns them into a batch of one group with one
// observation. Successive writes are joined in call order with nothing between them.
class BytesWriter : public ObservationsWriter {
 public:
  base::Result<Observations> GetDataAsObservationsAndReset() override {
    auto obs = std::make_shared<Observation>();
    // The move leaves buf_ valid but with unspecified contents, so the Reset below is still needed
    // for Len to be 0 and the next Write to start afresh. If nothing was written, the batch still
    // has one observation, holding an empty string.
    obs->BinaryValue = std::make_shared<const std::string>(std::move(buf_));
    auto attrs = std::make_shared<ObservationAttributes>();
    attrs->LogType = std::string(records::kDataSetArchive);
    auto group = std::make_shared<ObservationGroup>();
    group->Observations.push_back(obs);
    group->Attributes = attrs;
    Reset();
    Observations out;
    out.Groups.push_back(group);
    return out;
  }
  size_t Len() const override { return buf_.size(); }
  void Reset() override { buf_.clear(); }
  base::Result<size_t> Write(std::string_view data) override {
    buf_ += data;
    return data.size();
  }

 private:
  std::string buf_;
};

class Bus : public EventManager {
 public:
  // Calls the subscribers in the order they subscribed, on the caller's thread, and returns when
  // the last is done. The loop walks the live list, so ProcessEvent must not subscribe or
  // unsubscribe for the same type. A type nobody has subscribed to gets an empty list from
  // operator[].
  void Emit(const EventData& event) override {
    for (auto* s : subs_[event.Type]) s->ProcessEvent(event);
  }
  // Duplicates are judged per type and by pointer: one subscriber may listen to several types, but
  // a second entry for the same type would bring it each event twice.
  base::Status Subscribe(const EventType& type, Subscriber* s) override {
    auto& list = subs_[type];
    if (std::find(list.begin(), list.end(), s) != list.end()) {
      return base::Fail(s->Name() + " already subscribed");
    }
    list.push_back(s);
    return base::Ok();
  }
  void Unsubscribe(const EventType& type, Subscriber* s) override {
    auto& list = subs_[type];
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
  }

 private:
  // Subscribers are borrowed, so one must be unsubscribed before it is destroyed if events of its
  // type can still be emitted.
  std::map<EventType, std::vector<Subscriber*>> subs_;
};

class PipelineWatcher : public Subscriber {
 public:
  std::string Name() const override { return "watcher"; }
  // The payload must hold exactly a PipelineDef: any_cast to a reference throws std::bad_any_cast
  // for another type, and the exception would pass through Emit.
  void ProcessEvent(const EventData& event) override {
    seen_.push_back(event.Type + ":" + std::any_cast<const PipelineDef&>(event.Payload).Name());
  }
  std::vector<std::string> seen_;
};

// Sets the one attribute RecordingPusher filters on and adds a single default observation.
std::shared_ptr<const ObservationGroup> Group(std::string_view dataset) {
  auto attrs = std::make_shared<ObservationAttributes>();
  attrs->LogType = std::string(dataset);
  auto g = std::make_shared<ObservationGroup>();
  g->Attributes = attrs;
  g->Observations.push_back(std::make_shared<Observation>());
  return g;
}

// Sends one batch of three datasets to three pushers. The narrow one keeps only "metric"; the wide
// one keeps all three, which shows that the feature "cluster" also accepts the dataset
// "cluster_pattern".
TEST(InterfacesTest, PushersShareOneBatchAndKeepTheirDatasets) {
  Observations batch;
  batch.Groups = {Group("metric"), Group("log"), Group("cluster_pattern")};
  RecordingPusher metrics("metric"), all("metric,log,cluster");
  MockInternalPusher backend;
  EXPECT_CALL(backend, BatchPush(Field(&Observations::Groups, ::testing::SizeIs(3))))
      .WillOnce(Return(base::Ok()));
  std::vector<Pusher*> fan_out = {&metrics, &all, &backend};
  for (auto* p : fan_out) ASSERT_TRUE(p->BatchPush(batch));
  EXPECT_EQ(metrics.kept_.size(), 1u);
  EXPECT_EQ(metrics.kept_[0].get(), batch.Groups[0].get());  // shared, not copied
  EXPECT_EQ(all.kept_.size(), 3u);
  EXPECT_EQ(batch.Groups.size(), 3u);
}

TEST(InterfacesTest, BackendPusherAndNotifier) {
  MockInternalPusher backend;
  records::AlertRecord alert;
  alert.MVAC = "cap-1";
  EXPECT_CALL(backend, SaveAlert(Field(&records::AlertRecord::MVAC, "cap-1")))
      .WillOnce(Return(base::Ok()));
  EXPECT_CALL(backend, SaveHealth(Field(&records::HealthEntry::Status, "nok")))
      .WillOnce(Return(base::Fail("backend down")));
  EXPECT_CALL(backend, GetArchiveStoreConf()).WillOnce(Return(nullptr));
  InternalPusher& p = backend;
  EXPECT_TRUE(p.SaveAlert(alert));
  records::HealthEntry h;
  h.Status = "nok";
  EXPECT_EQ(p.SaveHealth(h).error().message(), "backend down");
  EXPECT_EQ(p.GetArchiveStoreConf(), nullptr);

  MockNotifier notifier;
  // The call below builds its key from kNotifyKeyCaptureID, so this matches only while that
  // constant equals "MVAC".
  EXPECT_CALL(notifier, Notify(_, ElementsAre(NotifyObject{"MVAC", "cap-1"}), "title"))
      .WillOnce(Return(NotifyResult{base::Ok(), true}));
  StoppableNotifier& n = notifier;
  auto res = n.Notify({}, {{std::string(kNotifyKeyCaptureID), "cap-1"}}, "title");
  EXPECT_TRUE(res.WasSuppressed);
  // Error holds a status that tests true when it is Ok, so this checks that a suppressed
  // notification does not count as failed.
  EXPECT_TRUE(res.Error);
}

TEST(InterfacesTest, IngesterRunsDigestersBeforeHandingOn) {
  CountingDigesterFactory factory;
  SourceDef file;
  file.Type = "File";
  auto digester = factory.Create("wf", file);
  ASSERT_TRUE(digester);
  // The raw pointer is taken now because ownership moves to the ingester below. It stays valid,
  // since moving a unique_ptr does not move its object, but only while the ingester lives. The
  // cast relies on the factory making a CountingDigester.
  auto* counter = static_cast<CountingDigester*>(digester->get());
  SourceDef stats;
  stats.SystemStats = true;
  EXPECT_FALSE(factory.Create("wf", stats));

  std::vector<ilog::Message> sink;
  std::vector<std::unique_ptr<Digester>> digesters;
  digesters.push_back(std::move(*digester));
  ListIngester ingester(std::move(digesters), &sink);
  ilog::Message m;
  m.ID = file.Name();
  m.Data = ilog::MakeBytes("hello");
  Ingester& in = ingester;
  // Passes a copy, which leaves m intact for the pointer comparison at the end.
  in.Ingest(m);
  // Only the five bytes of "hello" count; the ID set on the message adds nothing.
  EXPECT_EQ(counter->bytes_, 5);
  ASSERT_EQ(sink.size(), 1u);
  // The equal pointers show that copying and moving a message share its bytes instead of
  // duplicating them.
  EXPECT_EQ(sink[0].Data.get(), m.Data.get());
}

// Each message carries its ingester's name as ID, so the contents of the one sink show who
// delivered what, and in which order.
TEST(InterfacesTest, IngestersOfSeveralSourcesShareTheManagersSink) {
  CountingDigesterFactory digesters;
  SinkIngesterFactory factory(&digesters);
  auto sink = std::make_shared<VectorSink>();
  SourceDef a, b;
  a.Type = b.Type = "File";
  a.Path = "/a";
  b.Path = "/b";
  IngesterFactory& f = factory;
  auto ia = f.Create("wf", sink, a);
  auto ib = f.Create("wf", sink, b);
  ASSERT_TRUE(ia && ib);
  for (auto* in : {ia->get(), ib->get()}) {
    ilog::Message m;
    m.ID = in->Name();
    m.Data = ilog::MakeBytes("x");
    in->Ingest(std::move(m));
  }
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0].ID, "wf/|stat||File|/a");
  EXPECT_EQ(sink->got[1].ID, "wf/|stat||File|/b");
  EXPECT_TRUE((*ia)->Stop());
}

TEST(InterfacesTest, AdminClientPreferencesFeedTheBackendFeatures) {
  MockAdminClient admin;
  records::DataPreferences prefs;
  prefs.Toggles["metric"] = {true, true};
  // This entry differs from "metric" only in its first flag, and that decides: "log" stays out of
  // the features although its second flag is true.
  prefs.Toggles["log"] = {false, true};
  EXPECT_CALL(admin, GetDataPreferences(_)).WillOnce(Return(prefs));
  // Wrapping the null pointer in a Result makes it a successful answer that names no backend, not
  // an error; value() below relies on that.
  EXPECT_CALL(admin, GetMetricBackend(_))
      .WillOnce(Return(base::Result<std::shared_ptr<const MetricBackend>>(nullptr)));
  // The call below passes minutes, which std::chrono converts without loss to the nanoseconds of
  // the signature: 20 minutes match as 1,200,000,000,000 ns.
  EXPECT_CALL(admin, GetSimilarAlerts(_, std::chrono::nanoseconds(std::chrono::minutes(20)), "m",
                                      "s", "K8s", _))
      .WillOnce(Return(std::vector<records::AlertRecord>(2)));
  AdminClient& a = admin;
  auto got = a.GetDataPreferences(nullptr);
  ASSERT_TRUE(got);
  auto features = NewFeaturesFromDataPreferences(got->Toggles);
  EXPECT_TRUE(features.Contains("metric"));
  EXPECT_FALSE(features.Contains("log"));
  EXPECT_EQ(a.GetMetricBackend(nullptr).value(), nullptr);
  EXPECT_EQ(a.GetSimilarAlerts(nullptr, std::chrono::minutes(20), "m", "s", "K8s", {})->size(), 2u);
}

// Of the three events emitted, only the first meets a subscriber: the second has another type and
// the third comes after Unsubscribe.
TEST(InterfacesTest, EventBusDeliversByType) {
  Bus bus;
  PipelineWatcher w;
  EventManager& m = bus;
  ASSERT_TRUE(m.Subscribe(std::string(kEventPipelineDefAdded), &w));
  // Were this second subscription accepted, the first Emit would leave two entries and the final
  // ElementsAre would fail.
  EXPECT_FALSE(m.Subscribe(std::string(kEventPipelineDefAdded), &w));
  PipelineDef def;
  def.Source.Type = "File";
  def.Source.Path = "/a";
  def.Rule.Name = "r";
  m.Emit({std::string(kEventPipelineDefAdded), def});
  m.Emit({std::string(kEventPipelineDefRemoved), def});  // nobody listens
  m.Unsubscribe(std::string(kEventPipelineDefAdded), &w);
  m.Emit({std::string(kEventPipelineDefAdded), def});
  // The entry is the type, a colon and PipelineDef::Name, which joins the group ID
  // "|stat||File|/a" and the rule name "r" with a dash.
  EXPECT_THAT(w.seen_, ElementsAre("pipeline-def-added:|stat||File|/a-r"));
}

TEST(InterfacesTest, ContextWriterBeaterAndChecker) {
  auto ring = ilog::NewLogBuffer(2).value();
  BufferContext ctx(ring.get());
  auto log = std::make_shared<ilog::Log>();
  // Written after ctx was made, so Read finds it only by looking into the buffer itself.
  ring->Write(log);
  ContextProvider& cp = ctx;
  EXPECT_THAT(cp.Read(), ElementsAre(log));

  BytesWriter writer;
  ObservationsWriter& w = writer;
  ASSERT_EQ(w.Write("abc").value(), 3u);
  ASSERT_EQ(w.Write("de").value(), 2u);
  EXPECT_EQ(w.Len(), 5u);
  auto obs = w.GetDataAsObservationsAndReset();
  ASSERT_TRUE(obs);
  EXPECT_EQ(*obs->Groups[0]->Observations[0]->BinaryValue, "abcde");
  EXPECT_EQ(w.Len(), 0u);

  MockStatBeater beater;
  EXPECT_CALL(beater, Activate(StatBeatType::kProcess, "wf", ::testing::SizeIs(1)));
  StatBeater& b = beater;
  b.Activate(StatBeatType::kProcess, "wf", {ProcessGroup{}});

  MockThresholdChecker checker;
  RuleThreshold t;
  t.IntervalUpperLimit = 10;
  // Matching t uses the equality of RuleThreshold, so the checker must receive the limits set
  // above.
  EXPECT_CALL(checker, SetThreshold("src", "errors", t));
  EXPECT_CALL(checker, Process(_)).WillOnce(Return(std::map<std::string, double>{}));
  ThresholdChecker& c = checker;
  c.SetThreshold("src", "errors", t);
  // 11 lies above the upper limit of 10, yet the result is empty because the mock returns its
  // scripted map and compares nothing.
  EXPECT_TRUE(c.Process({{"errors.count", 11}}).empty());
}

}  // namespace
}  // namespace mv::types
