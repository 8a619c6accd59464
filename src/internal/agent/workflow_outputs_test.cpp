#include "internal/agent/workflow_outputs.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent_testing.h"
#include "records/enums.h"
#include "records/features.h"
#include "records/rule.h"

namespace mv::agent {
namespace {

TEST(WorkflowOutputsTest, ThresholdsByNameInOrder) {
  config::WorkflowConfig w;
  std::map<std::string, records::ThresholdDef> defs;
  defs["hi"].Name = "hi";
  defs["lo"].Name = "lo";
  // "none" has no definition and is dropped, while the repeated "hi" stays twice: four names give
  // three definitions.
  w.Thresholds = {"hi", "none", "hi", "lo"};
  std::vector<std::string> names;
  for (const auto& d : GetThresholdDefs(w, defs)) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"hi", "hi", "lo"}));
}

using testing::NamedNotifier;
using testing::NamedPusher;

// Works for pushers and notifiers alike, as it needs only `Name()`; the pointers must not be null.
template <typename T>
std::vector<std::string> Names(const std::vector<std::shared_ptr<T>>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p->Name());
  return out;
}

TEST(WorkflowOutputsTest, PushersEndWithTheBackendAndNotifiersFollowDestinations) {
  const std::string backend(records::kBackendPusherName);
  PusherMap pushers = {{"es", std::make_shared<NamedPusher>("es")},
                       {"kafka", std::make_shared<NamedPusher>("kafka")},
                       {backend, std::make_shared<NamedPusher>("backend")}};
  NotifierMap notifiers = {{"slack", std::make_shared<NamedNotifier>("slack")},
                           {"hook", std::make_shared<NamedNotifier>("hook")}};
  using V = std::vector<std::string>;
  struct Case {
    V destinations;
    V want_pushers;
    V want_notifiers;
  };
  // In the first case "kafka" is only a pusher, "slack" only a notifier and "nowhere" neither, so
  // each selector keeps one name and the backend is added to the pushers. The second case shows
  // that an empty list still yields the backend but no notifier.
  const std::vector<Case> cases = {
      {{"kafka", "slack", "nowhere"}, {"kafka", "backend"}, {"slack"}},
      {{}, {"backend"}, {}},
      {{"hook", "es", "kafka", "slack"}, {"es", "kafka", "backend"}, {"hook", "slack"}},
  };
  for (const Case& c : cases) {
    config::WorkflowConfig w;
    w.Destinations = c.destinations;
    std::string seen_workflow;
    V seen;
    auto fan_out = [&](const std::string& workflow,
                       std::vector<std::shared_ptr<types::StoppablePusher>> ps) {
      seen_workflow = workflow;
      // `seen` and `seen_workflow` are shared with the notifier fan-out below, so the pusher
      // expectations have to run before `GetNotifier` overwrites them.
      seen = Names(ps);
      return std::shared_ptr<types::StoppablePusher>(std::make_shared<NamedPusher>("multi"));
    };
    auto p = GetPusher(w, "flow", pushers, fan_out);
    EXPECT_EQ(p->Name(), "multi");
    EXPECT_EQ(seen_workflow, "flow");
    EXPECT_EQ(seen, c.want_pushers);

    // A non-null marker that is never dereferenced. The later check for null can then pass only if
    // the fan-out ran and received the null that was given.
    types::EventManager* seen_events = reinterpret_cast<types::EventManager*>(1);
    auto notifier_fan_out = [&](const std::string& workflow,
                                std::vector<std::shared_ptr<types::StoppableNotifier>> ns,
                                types::EventManager* events)
        -> base::Result<std::shared_ptr<types::StoppableNotifier>> {
      seen_workflow = workflow;
      seen = Names(ns);
      seen_events = events;
      return std::make_shared<NamedNotifier>("multi");
    };
    // The name differs from "flow" above, so a value left over from the pusher call would fail the
    // check.
    auto n = GetNotifier(w, "flow2", notifiers, nullptr, notifier_fan_out);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((*n)->Name(), "multi");
    EXPECT_EQ(seen_workflow, "flow2");
    EXPECT_EQ(seen, c.want_notifiers);
    EXPECT_EQ(seen_events, nullptr);
  }
  // Without a backend pusher the fan-out holds the named streams only.
  pushers.erase(backend);
  config::WorkflowConfig w;
  w.Destinations = {"es"};
  EXPECT_EQ(Names(SelectPushers(w, pushers)), V{"es"});
  // The fan-out's error comes back as it is.
  auto failing =
      [](const std::string&, std::vector<std::shared_ptr<types::StoppableNotifier>>,
         types::EventManager*) -> base::Result<std::shared_ptr<types::StoppableNotifier>> {
    return base::Fail("no notifiers");
  };
  // `w` names only "es", which is no notifier, so the fan-out is called with an empty list and its
  // error is still the one returned.
  auto n = GetNotifier(w, "flow", notifiers, nullptr, failing);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "no notifiers");
}

}  // namespace
}  // namespace mv::agent
