/*
 * Checks the ingesters a factory makes, using fake digesters that write to a shared journal and a
 * real bounded queue behind `QueueSink`. The tests follow a message from `Ingest` through the
 * digesters to the queue, and a stop from the wrapper or the register down to each digester. Log
 * text is captured as well, since some outcomes, such as registration, are checked only there. The
 * last test uses threads to show a full queue blocking and a stop ending the wait.
 */
#include "internal/input/ingest/ingester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::input::ingest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The order of events is what the tests compare. `Events` returns a copy taken under the lock, so
// a caller can inspect it while others still note.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Keeps a bare pointer to the journal, which must outlive it. In these tests the journal belongs
// to the fixture and the ingesters are locals of the test body, so they go first.
class FakeDigester : public types::Digester {
 public:
  FakeDigester(std::string name, Journal* j, std::string stop_err = "")
      : name_(std::move(name)), j_(j), stop_err_(std::move(stop_err)) {}
  void Digest(const ilog::Message& msg) override {
    j_->Note(name_ + " digest " + std::string(msg.DataView()));
  }
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    j_->Note(name_ + " stop");
    if (!stop_err_.empty()) return base::Fail(stop_err_);
    return base::Ok();
  }

 private:
  std::string name_;
  Journal* j_;
  std::string stop_err_;
};

DigestCreator Creator(std::string name, Journal* j, std::string stop_err = "") {
  // Captures by value, so the name and error text live as long as the creator does, and each call
  // makes a new digester; the journal is shared through the copied pointer.
  return [=](const std::string&,
             const records::SourceDef&) -> base::Result<std::unique_ptr<types::Digester>> {
    return std::make_unique<FakeDigester>(name, j, stop_err);
  };
}

records::SourceDef FileSource(std::string path = "/var/log/a.log") {
  records::SourceDef s;
  s.Tag = "t";
  s.Host = "h";
  s.Type = "File";
  s.Path = std::move(path);
  return s;
}

ilog::Message Msg(std::string data) {
  ilog::Message m;
  m.ID = "src";
  m.Data = ilog::MakeBytes(std::move(data));
  return m;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ingester logs at debug level, so without this the captured text would lack the lines the
    // tests look for.
    log::SetLevelWithName("debug");
    prev_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override {
    log::SetWriterForTest(prev_);
    log::SetLevelWithName("info");
  }
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> prev_;
  Journal journal_;
};

TEST_F(IngestTest, FactoryWithoutCreatorsOnlyQueuesAndRegistersTheIngester) {
  auto sr = std::make_shared<stopper::StopRegister>("RunConfig", std::chrono::seconds(10));
  auto factory = NewFactory({}, sr);
  base::Chan<ilog::Message> queue(1000);
  // The sink gets a copy of `queue`, and copies share one underlying queue, which is why the test
  // can receive from its own.
  auto ing = factory->Create("wf", std::make_shared<QueueSink>(queue), FileSource());
  ASSERT_TRUE(ing.has_value());
  // The source's name supplies everything up to "a.log", including the "stat" part that
  // `FileSource` does not set; the factory's workflow and the fixed suffix follow.
  EXPECT_EQ((*ing)->Name(), "t|stat|h|File|/var/log/a.log-wf-DefaultIngester");
  EXPECT_THAT(lines_->Text(),
              HasSubstr("Ingester t|stat|h|File|/var/log/a.log-wf-DefaultIngester is created"));
  EXPECT_THAT(lines_->Text(), HasSubstr("Adding stopper " + (*ing)->Name()));

  (*ing)->Ingest(Msg("one\n"));
  auto got = queue.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DataView(), "one\n");

  // The register stops the ingester it was given.
  ASSERT_TRUE(sr->Stop().has_value());
  EXPECT_THAT(lines_->Text(), HasSubstr("Ingester " + (*ing)->Name() + " stopped"));
}

TEST_F(IngestTest, FailingCreatorIsReturnedUnchangedAndNothingIsRegistered) {
  auto sr = std::make_shared<stopper::StopRegister>("RunConfig", std::chrono::seconds(10));
  std::vector<DigestCreator> creators = {
      Creator("first", &journal_),
      [](const std::string&,
         const records::SourceDef&) -> base::Result<std::unique_ptr<types::Digester>> {
        // The second of three creators fails, so `getDigesters` returns before it calls the third.
        // The custom code is there to show that the error is passed on whole and not just its
        // text.
        return base::Fail(base::Error("no bucket", "custom"));
      },
      Creator("third", &journal_)};
  auto factory = NewFactory(std::move(creators), sr);
  base::Chan<ilog::Message> queue(10);
  auto ing = factory->Create("wf", std::make_shared<QueueSink>(queue), FileSource());
  ASSERT_FALSE(ing.has_value());
  EXPECT_EQ(ing.error().message(), "no bucket");
  EXPECT_TRUE(ing.error().Is("custom"));
  EXPECT_THAT(lines_->Text(), Not(HasSubstr("Adding stopper")));
  // The digester made before the failure is dropped without a stop.
  EXPECT_TRUE(journal_.Events().empty());
}

TEST_F(IngestTest, IngestRunsDigestersInOrderThenQueues) {
  // A null register is allowed: the factory then skips registration and the ingester works as
  // usual.
  auto factory = NewFactory({Creator("a", &journal_), Creator("b", &journal_)}, nullptr);
  base::Chan<ilog::Message> queue(10);
  auto ing = factory->Create("wf", std::make_shared<QueueSink>(queue), FileSource());
  ASSERT_TRUE(ing.has_value());
  (*ing)->Ingest(Msg("x"));
  EXPECT_THAT(journal_.Events(), ElementsAre("a digest x", "b digest x"));
  EXPECT_EQ(queue.Len(), 1u);
}

TEST_F(IngestTest, StopStopsEveryDigesterOnceAndGathersFailures) {
  // The first and last digesters fail and the middle one does not, which shows that the loop
  // carries on after a failure and that the combined error lists failures only, in digester order.
  auto factory = NewFactory({Creator("a", &journal_, "a broke"), Creator("b", &journal_),
                             Creator("c", &journal_, "c broke")},
                            nullptr);
  base::Chan<ilog::Message> queue(10);
  auto ing = factory->Create("wf", std::make_shared<QueueSink>(queue), FileSource());
  ASSERT_TRUE(ing.has_value());
  const std::string name = (*ing)->Name();
  auto st = (*ing)->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "2 errors occurred:\n\t* a broke\n\t* c broke\n\n");
  EXPECT_THAT(journal_.Events(), ElementsAre("a stop", "b stop", "c stop"));
  const std::string text = lines_->Text();
  EXPECT_THAT(text, HasSubstr("Ingester " + name + " is stopping\n"));
  EXPECT_THAT(text, HasSubstr("Ingester " + name + " is stopping digester b"));
  EXPECT_THAT(text, HasSubstr("Ingester " + name + " stopped"));

  // A second stop does nothing and logs nothing.
  const size_t before = lines_->Text().size();
  // Ok here although the first stop failed: the gathered error is reported once, to the caller
  // whose stop took effect.
  EXPECT_TRUE((*ing)->Stop().has_value());
  EXPECT_EQ(lines_->Text().size(), before);
  EXPECT_EQ(journal_.Events().size(), 3u);

  // Ingest after Stop still runs the digesters and queues when there is room.
  (*ing)->Ingest(Msg("late"));
  // The stop flag is not consulted on the way in, so digesters still see messages that arrive
  // after their own `Stop`.
  EXPECT_EQ(journal_.Events().back(), "c digest late");
  auto got = queue.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DataView(), "late");
}

TEST_F(IngestTest, IngestWaitsForRoomAndGivesUpWhenStopped) {
  auto factory = NewFactory({}, nullptr);
  base::Chan<ilog::Message> queue(1000);
  auto created = factory->Create("wf", std::make_shared<QueueSink>(queue), FileSource());
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<types::Ingester> ing = std::move(*created);
  // Fills the queue to its exact capacity, so that the next `Ingest` has to wait.
  for (int i = 0; i < 1000; ++i) ing->Ingest(Msg("fill"));
  ASSERT_EQ(queue.Len(), 1000u);

  // The router takes one message: the waiting Ingest completes.
  auto first = std::async(std::launch::async, [&] { ing->Ingest(Msg("next")); });
  // A timeout is the expected result: the call is still blocked after 50 ms. Receiving one message
  // then leaves 999, and the waiting one brings it back to 1000.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(queue.TryRecv().has_value());
  first.get();
  EXPECT_EQ(queue.Len(), 1000u);

  // The router is gone: the waiting Ingest returns once the ingester stops.
  auto second = std::async(std::launch::async, [&] { ing->Ingest(Msg("lost")); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // `Stop` cancels the context that the blocked delivery waits on. Without that, `second.get()`
  // would hang, since nobody receives from the queue any more.
  ASSERT_TRUE(ing->Stop().has_value());
  second.get();
  // And a stopped ingester never waits.
  ing->Ingest(Msg("dropped"));
  // Still 1000, so neither "lost" nor "dropped" got in: the first gave up its wait, the second
  // found the context done and no room.
  EXPECT_EQ(queue.Len(), 1000u);
}

}  // namespace
}  // namespace mv::input::ingest
