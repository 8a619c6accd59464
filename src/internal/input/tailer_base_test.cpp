#include "internal/input/tailer_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mv::input {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every step of a lifecycle, in the order it ran. A step taken while the tailer's health entry
// was shown is marked "+health".
using Steps = std::vector<std::string>;

class RecordingIngester : public types::Ingester {
 public:
  explicit RecordingIngester(Steps* steps) : steps_(steps) {}
  void Ingest(ilog::Message) override {}
  std::string Name() const override { return "ingester"; }
  base::Status Stop() override {
    steps_->push_back("ingester");
    if (fail_) return base::Fail("stuck");
    return base::Ok();
  }
  bool fail_ = false;

 private:
  Steps* steps_;
};

class FakeTailer : public TailerBase {
 public:
  FakeTailer(std::string name, std::shared_ptr<types::Ingester> ing, IngesterStop when,
             Steps* steps, bool health = true)
      : TailerBase({std::move(name), std::move(ing), when, health}), steps_(steps) {}
  ~FakeTailer() override { (void)Stop(); }

  base::Status start_result = base::Ok();

 protected:
  base::Status StartTasks() override {
    Note("start");
    return start_result;
  }
  void EndProducer() override { Note("producer"); }
  void EndTasks() override { Note("tasks"); }
  void Stopped() override { Note("stopped"); }

 private:
  void Note(const std::string& step) {
    // The view is taken only after Start registered, so it never runs inside a health call.
    const bool shown = !health::DefaultRegistry().View(Name()).is_null();
    steps_->push_back(step + (shown ? "+health" : "") + (running() ? "+running" : ""));
  }
  Steps* steps_;
};

TEST(TailerBaseTest, StopRunsTheKindsStepsWithTheIngesterAtItsPoint) {
  struct Case {
    IngesterStop when;
    Steps want;
  };
  const Case cases[] = {
      {IngesterStop::kAfterProducer,
       {"start+running", "producer+health", "ingester", "tasks+health", "stopped"}},
      {IngesterStop::kAfterTasks,
       {"start+running", "producer+health", "tasks+health", "ingester", "stopped"}},
  };
  for (const Case& c : cases) {
    Steps steps;
    auto ing = std::make_shared<RecordingIngester>(&steps);
    FakeTailer t("order-tailer", ing, c.when, &steps);
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.Start());  // a second Start starts nothing
    EXPECT_TRUE(t.running());
    (void)t.Stop();
    (void)t.Stop();  // a second Stop stops nothing
    EXPECT_FALSE(t.running());
    EXPECT_THAT(steps, ElementsAreArray(c.want)) << static_cast<int>(c.when);
  }
}

TEST(TailerBaseTest, HealthIsShownWhileRunningAndOnlyItsOwnEntryIsWithdrawn) {
  Steps steps;
  auto ing = std::make_shared<RecordingIngester>(&steps);
  FakeTailer old_one("shared-name", ing, IngesterStop::kAfterProducer, &steps);
  EXPECT_TRUE(health::DefaultRegistry().View("shared-name").is_null());  // not before Start
  ASSERT_TRUE(old_one.Start());
  const nlohmann::json view = health::DefaultRegistry().View("shared-name");
  ASSERT_FALSE(view.is_null());
  auto h = old_one.Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics.at("component")), "tailer");

  // The next instance's tailer of the same source starts before the old one has stopped.
  FakeTailer new_one("shared-name", ing, IngesterStop::kAfterProducer, &steps);
  ASSERT_TRUE(new_one.Start());
  (void)old_one.Stop();
  EXPECT_FALSE(health::DefaultRegistry().View("shared-name").is_null())
      << "the newer entry must stay";
  EXPECT_EQ(std::get<bool>(old_one.Health()->Metrics.at("running")), false);
  (void)new_one.Stop();
  EXPECT_TRUE(health::DefaultRegistry().View("shared-name").is_null());
}

// A tailer told its instance's registry shows there, and not in the process's.
TEST(TailerBaseTest, HealthGoesIntoTheRegistryItWasGiven) {
  Steps steps;
  auto ing = std::make_shared<RecordingIngester>(&steps);
  health::Registry own(nullptr);
  FakeTailer t("own-registry-tailer", ing, IngesterStop::kAfterProducer, &steps);
  t.ReportHealthTo(own);
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(own.View("own-registry-tailer").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("own-registry-tailer").is_null());
  (void)t.Stop();
  EXPECT_TRUE(own.View("own-registry-tailer").is_null());
}

TEST(TailerBaseTest, AFailedStartLeavesNothingToStop) {
  Steps steps;
  auto ing = std::make_shared<RecordingIngester>(&steps);
  FakeTailer t("failing-tailer", ing, IngesterStop::kAfterProducer, &steps);
  t.start_result = base::Fail("no source");
  auto st = t.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no source");
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(health::DefaultRegistry().View("failing-tailer").is_null());
  (void)t.Stop();  // nothing runs: neither the kind's steps nor the ingester's stop
  EXPECT_THAT(steps, ElementsAre("start+running"));

  // The source may come back: a later Start runs the kind's start again.
  t.start_result = base::Ok();
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.running());
  EXPECT_FALSE(health::DefaultRegistry().View("failing-tailer").is_null());
}

TEST(TailerBaseTest, AKindWithoutHealthRegistersNothingAndAFailedIngesterStopEndsTheStop) {
  Steps steps;
  auto ing = std::make_shared<RecordingIngester>(&steps);
  ing->fail_ = true;
  FakeTailer t("quiet-tailer", ing, IngesterStop::kAfterProducer, &steps, /*health=*/false);
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(health::DefaultRegistry().View("quiet-tailer").is_null());
  (void)t.Stop();
  EXPECT_THAT(steps, ElementsAre("start+running", "producer", "ingester", "tasks", "stopped"));
}

}  // namespace
}  // namespace mv::input
