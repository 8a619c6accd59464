/*
 * Checks the fan-out with small fake members that count calls, fail on purpose or report chosen
 * features. The fakes sit in different namespaces because the gauge names under test are derived
 * from their classes. The tests cover four things: type texts, delivery past a failing member,
 * merged features, and gauges that appear at construction and go away on `Stop`. Fan-outs built
 * without a registries argument use the process-wide one, so those tests stop them before ending.
 */
#include "internal/integration/multi_pusher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/metrics/registry.h"

// Members named like the agent's own pushers, so that their type texts come out as the
// fan-out's gauges show them.
namespace mv::morvantis {
// The member that succeeds: it keeps a copy of every batch under a mutex, and counts its stops so
// that repeated `Stop` calls can be seen.
class Pusher final : public types::StoppablePusher {
 public:
  explicit Pusher(records::Features f) : features_(std::move(f)) {}
  base::Status BatchPush(const records::Observations& b) override {
    std::lock_guard lock(mu_);
    batches_.push_back(b);
    return base::Ok();
  }
  records::Features Features() const override { return features_; }
  std::string Name() const override { return "Morvantis-Backend-Pusher"; }
  base::Status Stop() override {
    ++stops_;
    return base::Ok();
  }
  size_t batches() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  int stops_ = 0;

 private:
  std::mutex mu_;
  std::vector<records::Observations> batches_;
  records::Features features_;
};
}  // namespace mv::morvantis

namespace mv::integration {
// The member that fails both `BatchPush` and `Stop`, each with its own message, so a gathered
// error shows which call it came from. Its features hold one true and one false entry to exercise
// the merge.
class KafkaPusher final : public types::StoppablePusher {
 public:
  base::Status BatchPush(const records::Observations&) override {
    ++pushes_;
    return base::Fail("kafka is down");
  }
  records::Features Features() const override {
    return records::Features{{{"log", true}, {"metric", false}}};
  }
  std::string Name() const override { return "kafka"; }
  base::Status Stop() override { return base::Fail("kafka stop failed"); }
  int pushes_ = 0;
};
}  // namespace mv::integration

namespace mv::integration {
namespace {

// Derives from `TypeTexter` as well, so its own text wins; derived from the class, it would be
// "*integration.Elastic".
class Elastic final : public types::StoppablePusher, public TypeTexter {
 public:
  base::Status BatchPush(const records::Observations&) override { return base::Ok(); }
  records::Features Features() const override { return {}; }
  std::string Name() const override { return "elastic"; }
  base::Status Stop() override { return base::Ok(); }
  std::string TypeText() const override { return "*elasticsearch.Pusher"; }
};

// Its qualified name ends in "integration", "(anonymous namespace)", "Unnamed"; the middle part is
// dropped to reach the named namespace.
class Unnamed final : public types::StoppablePusher {
 public:
  base::Status BatchPush(const records::Observations&) override { return base::Ok(); }
  records::Features Features() const override { return {}; }
  std::string Name() const override { return "unnamed"; }
  base::Status Stop() override { return base::Ok(); }
};

records::Features MetricOnly() { return records::Features{{{"metric", true}}}; }

// Parses a snapshot, so it has to be called again to see gauges removed later. Malformed text
// makes `parse` throw, which fails the test.
nlohmann::json Expvar(metrics::Registries& registries) {
  return nlohmann::json::parse(registries.ExpvarJSON());
}

TEST(TypeTextTest, NamesTheMembersPackageAndClass) {
  EXPECT_EQ(TypeText(morvantis::Pusher(MetricOnly())), "*morvantis.Pusher");
  EXPECT_EQ(TypeText(KafkaPusher()), "*integration.KafkaPusher");
  EXPECT_EQ(TypeText(Elastic()), "*elasticsearch.Pusher");
  EXPECT_EQ(TypeText(Unnamed()), "*integration.Unnamed");  // anonymous namespaces are skipped
}

TEST(MultiPusherTest, FailingMemberStillLetsTheNextOneHaveTheBatch) {
  auto kafka = std::make_shared<KafkaPusher>();
  auto backend = std::make_shared<morvantis::Pusher>(MetricOnly());
  // The failing member goes first: the backend's count below can only reach 1 if the loop carries
  // on after an error.
  MultiPusher mp("wf", {kafka, backend});
  records::Observations batch;
  batch.Groups.push_back(std::make_shared<records::ObservationGroup>());
  base::Status st = mp.BatchPush(batch);
  ASSERT_FALSE(st);
  // The count of 1 also shows that the backend's successful status adds nothing to the gathered
  // error.
  EXPECT_EQ(st.error().message(), "1 error occurred:\n\t* kafka is down\n\n");
  EXPECT_EQ(kafka->pushes_, 1);
  EXPECT_EQ(backend->batches(), 1u);
  (void)mp.Stop();
}

TEST(MultiPusherTest, FeaturesAreTheUnionOfWhatMembersAccept) {
  auto backend = std::make_shared<morvantis::Pusher>(MetricOnly());
  MultiPusher only_backend("solo", {backend});
  EXPECT_EQ(only_backend.Features(), backend->Features());
  EXPECT_EQ(only_backend.Name(), "MultiPusher-solo");

  // The backend is shared with the first fan-out, while the different workflow names keep the
  // gauges of the two apart in the process-wide registry.
  MultiPusher both("both", {std::make_shared<KafkaPusher>(), backend});
  records::Features f = both.Features();
  EXPECT_TRUE(f.Contains("log"));
  EXPECT_TRUE(f.Contains("metric"));  // from the backend; Kafka's "metric: false" adds nothing
  EXPECT_FALSE(f.Contains("mvac"));
  (void)only_backend.Stop();
  (void)both.Stop();
}

TEST(MultiPusherTest, GaugesShowTheMembersUntilStop) {
  auto b1 = std::make_shared<morvantis::Pusher>(MetricOnly());
  auto b2 = std::make_shared<morvantis::Pusher>(MetricOnly());
  // Declared before the fan-out, which keeps a reference to it, so it is destroyed after it. Being
  // local, it also keeps these gauges out of the process-wide registries.
  metrics::Registries registries;
  auto mp =
      NewMultiPusher("gauged", {std::make_shared<KafkaPusher>(), b1, nullptr, b2}, registries);
  // Four entries were passed and the null one was dropped, leaving three.
  ASSERT_EQ(mp->Pushers().size(), 3u);
  // Both backends have the same type text, so the name is listed twice here although the registry
  // keeps one gauge under it.
  EXPECT_EQ(mp->GaugeNames(),
            (std::vector<std::string>{"agent.workflows.gauged.pushers.*integration.KafkaPusher",
                                      "agent.workflows.gauged.pushers.*morvantis.Pusher",
                                      "agent.workflows.gauged.pushers.*morvantis.Pusher"}));
  nlohmann::json vars = Expvar(registries);
  // Indexing a missing key would insert null, which is not equal to 0, so these checks also prove
  // that the gauges are present.
  EXPECT_EQ(vars["agent.workflows.gauged.pushers.*integration.KafkaPusher"], 0);
  EXPECT_EQ(vars["agent.workflows.gauged.pushers.*morvantis.Pusher"], 0);

  base::Status st = mp->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 error occurred:\n\t* kafka stop failed\n\n");
  EXPECT_EQ(b1->stops_, 1);
  EXPECT_EQ(b2->stops_, 1);
  // A fresh snapshot is needed, and `contains` is used because it looks a key up without inserting
  // it.
  vars = Expvar(registries);
  EXPECT_FALSE(vars.contains("agent.workflows.gauged.pushers.*integration.KafkaPusher"));
  EXPECT_FALSE(vars.contains("agent.workflows.gauged.pushers.*morvantis.Pusher"));
  (void)mp->Stop();  // no guard of its own: the members are asked again
  EXPECT_EQ(b1->stops_, 2);
}

}  // namespace
}  // namespace mv::integration
