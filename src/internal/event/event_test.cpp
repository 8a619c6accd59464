/*
 * Exercises the event bus through subscribers that record what they are handed. Most tests
 * subscribe a few recorders, emit, and then read the recorders directly, which works because Emit
 * returns only after the subscribers have run. One test reads the bus's trace output through a
 * capturing log writer instead. The last two put threads and re-entrant calls on the bus, with
 * promises and hooks that hold a delivery at a known point or call back into it.
 */
#include "internal/event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "pkg/log/log.h"

namespace mv::event {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Its vectors have no lock of their own: they rely on the bus running one delivery at a time and
// on the tests reading them after the emit returned or its thread was joined. The pointers kept in
// `seen` dangle once a temporary event is gone, so they are followed only where the event is a
// local that is still alive; elsewhere the tests look at the count or at the copied `types`.
class Recorder : public Subscriber {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const EventData& event) override {
    // `fetch_add` gives the value before the addition, so a lone call gets 0 + 1 = 1. A call that
    // enters while another is still inside gets 2 and sets the flag, which is never cleared again.
    int now = active_.fetch_add(1) + 1;
    if (now > 1) overlap_.store(true);
    seen.push_back(&event);
    types.push_back(event.Type);
    // Runs while this call still counts as active, so a hook that blocks or emits widens the
    // window in which an overlap would show.
    if (hook) hook(event);
    active_.fetch_sub(1);
  }
  std::vector<const EventData*> seen;
  std::vector<std::string> types;
  std::function<void(const EventData&)> hook;
  bool overlapped() const { return overlap_.load(); }

 private:
  std::string name_;
  std::atomic<int> active_{0};
  std::atomic<bool> overlap_{false};
};

TEST(ManagerTest, EverySubscriberOfTheTypeRunsOnceBeforeEmitReturns) {
  Manager bus;
  Recorder a("a"), b("b"), other("other");
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventAlertTriggered), &a).has_value());
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventAlertTriggered), &b).has_value());
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefAdded), &other).has_value());

  auto payload = std::make_shared<int>(42);
  EventData ev{EventType(records::kEventAlertTriggered), payload};
  bus.Emit(ev);
  ASSERT_EQ(a.seen.size(), 1u);
  ASSERT_EQ(b.seen.size(), 1u);
  EXPECT_TRUE(other.seen.empty());
  // Every subscriber gets the emitter's event itself: the payload is not copied.
  EXPECT_EQ(a.seen[0], &ev);
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(b.seen[0]->Payload).get(), payload.get());
}

TEST(ManagerTest, DuplicateNamePerTypeIsRefusedAndFirstKept) {
  Manager bus;
  Recorder first("CaptureFlushWatcher"), second("CaptureFlushWatcher");
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventAlertTriggered), &first).has_value());
  // A different object with an equal name: the table is keyed by name, so the pointer makes no
  // difference.
  base::Status dup = bus.Subscribe(EventType(records::kEventAlertTriggered), &second);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(),
            "subscriber with name CaptureFlushWatcher already subscribed to event "
            "alert-triggered");
  // The same name may subscribe to other types.
  EXPECT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefRemoved), &first).has_value());

  bus.Emit({EventType(records::kEventAlertTriggered), {}});
  bus.Emit({EventType(records::kEventPipelineDefRemoved), {}});
  EXPECT_EQ(first.types, (std::vector<std::string>{EventType(records::kEventAlertTriggered),
                                                   EventType(records::kEventPipelineDefRemoved)}));
  EXPECT_TRUE(second.seen.empty());
}

TEST(ManagerTest, UnsubscribeAndUnknownTypes) {
  Manager bus;
  Recorder a("a"), b("b");
  // Nothing subscribed at all: dropped, and unsubscribing is harmless.
  bus.Emit({EventType(records::kEventPipelineDefRemoved), {}});
  bus.Unsubscribe(EventType(records::kEventPipelineDefRemoved), &a);

  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefAdded), &a).has_value());
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefAdded), &b).has_value());
  bus.Unsubscribe(EventType(records::kEventPipelineDefAdded), &a);
  bus.Emit({EventType(records::kEventPipelineDefAdded), {}});
  EXPECT_TRUE(a.seen.empty());
  EXPECT_EQ(b.seen.size(), 1u);

  bus.Unsubscribe(EventType(records::kEventPipelineDefAdded), &a);  // again: no change
  bus.Unsubscribe(EventType(records::kEventPipelineDefAdded), &b);
  // The type's inner map still exists but is empty, so this takes another path than the first emit
  // above: the type is found and there is nobody to call.
  bus.Emit({EventType(records::kEventPipelineDefAdded), {}});
  EXPECT_EQ(b.seen.size(), 1u);
  // A name that left may subscribe again.
  EXPECT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefAdded), &a).has_value());
  bus.Emit({EventType(records::kEventPipelineDefAdded), {}});
  EXPECT_EQ(a.seen.size(), 1u);
}

class CapturingWriter : public mv::log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    text += line;
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu);
    // Empties the text as it returns it, so each call yields just the lines written since the
    // previous one.
    return std::exchange(text, "");
  }
  std::mutex mu;
  std::string text;
};

TEST(ManagerTest, TraceLines) {
  auto writer = std::make_shared<CapturingWriter>();
  auto previous = mv::log::SetWriterForTest(writer);
  mv::log::SetLevelWithName("debug");
  mv::log::SetTraceFilesForTest("*");

  Manager bus;
  Recorder a("a");
  bus.Emit({EventType(records::kEventPipelineDefRemoved), {}});
  std::string none = writer->Take();

  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventPipelineDefAdded), &a).has_value());
  // Stored in the event as a PipelineDef, so the payload is traced as its `String()` text, which
  // the check below builds from the same object.
  records::PipelineDef def;
  bus.Emit({EventType(records::kEventPipelineDefAdded), def});
  std::string delivered = writer->Take();
  bus.Unsubscribe(EventType(records::kEventPipelineDefAdded), &a);
  // The type stays known after its last subscriber left, so the emit is still announced but no
  // subscriber is invoked.
  bus.Emit({EventType(records::kEventPipelineDefAdded), def});
  std::string after_removal = writer->Take();

  mv::log::SetTraceFilesForTest("");
  mv::log::SetLevelWithName("info");
  mv::log::SetWriterForTest(previous);

  EXPECT_EQ(none, "");  // a type that never had a subscriber logs nothing
  EXPECT_THAT(delivered, HasSubstr("a subscribed to pipeline-def-added"));
  EXPECT_THAT(delivered, HasSubstr("pipeline-def-added is about to be emitted"));
  EXPECT_THAT(delivered, HasSubstr("Invoking subscriber a for event pipeline-def-added with "
                                   "payload " +
                                   def.String()));
  EXPECT_THAT(delivered, HasSubstr("Finished subscriber a for event pipeline-def-added"));
  EXPECT_THAT(after_removal, HasSubstr("pipeline-def-added is about to be emitted"));
  EXPECT_THAT(after_removal, Not(HasSubstr("Invoking")));
}

TEST(ManagerTest, DeliveriesFromSeveralThreadsAreSerialised) {
  Manager bus;
  Recorder r("r");
  std::promise<void> entered, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<int> calls{0};
  r.hook = [&](const EventData&) {
    // Only the first call signals and blocks. A second `set_value` on the same promise would
    // throw, and later deliveries have to pass straight through.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release_f.wait();
    }
  };
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventAlertTriggered), &r).has_value());

  std::thread first([&] { bus.Emit({EventType(records::kEventAlertTriggered), {}}); });
  entered.get_future().wait();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    bus.Emit({EventType(records::kEventAlertTriggered), {}});
    second_done.store(true);
  });
  // Gives the second thread time to reach the bus. If it is slower than this, the two checks below
  // still hold, so a loaded machine weakens the test but does not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(second_done.load());
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(calls.load(), 2);

  // A busier mix of emitters and (un)subscribers never overlaps deliveries.
  Recorder s("s");
  ASSERT_TRUE(bus.Subscribe(EventType(records::kEventAlertTriggered), &s).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Recorder churn("churn-" + std::to_string(t));
      for (int i = 0; i < 300; ++i) {
        bus.Emit({EventType(records::kEventAlertTriggered), {}});
        // True for i = 0, 50, ..., 250, six times per thread. Nothing here emits the type that
        // `churn` joins, and each round leaves again before `churn` is destroyed.
        if (i % 50 == 0) {
          (void)bus.Subscribe(EventType(records::kEventPipelineDefAdded), &churn);
          bus.Unsubscribe(EventType(records::kEventPipelineDefAdded), &churn);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 300 emits each; `s` joined after the two emits above, so those are not in its
  // count.
  EXPECT_EQ(s.seen.size(), 1200u);
  EXPECT_FALSE(s.overlapped());
  EXPECT_FALSE(r.overlapped());
}

// A subscriber calls back into the bus from its callback: it emits, subscribes
// and unsubscribes. Each runs at once on the same thread; nothing waits for
// itself.
TEST(ManagerTest, SubscribersMayCallBackIntoTheBus) {
  // Heap objects, left behind if the bus locks up, so that the stuck thread
  // never sees them destroyed.
  auto* bus = new Manager();
  auto* outer = new Recorder("outer");
  auto* inner = new Recorder("inner");
  auto* late = new Recorder("late");
  // Subscribers of a type are called in name order, so this one comes after "outer", whose hook
  // has removed it by then.
  auto* removed = new Recorder("z-removed");
  const EventType kAlert(records::kEventAlertTriggered);
  const EventType kAdded(records::kEventPipelineDefAdded);
  ASSERT_TRUE(bus->Subscribe(kAlert, outer).has_value());
  ASSERT_TRUE(bus->Subscribe(kAdded, inner).has_value());
  ASSERT_TRUE(bus->Subscribe(kAlert, removed).has_value());
  std::vector<std::string> order;
  outer->hook = [&](const EventData&) {
    order.push_back("outer");
    // Returns only after `inner` has run, which puts "inner" between the two entries of `outer`.
    bus->Emit({kAdded, {}});
    order.push_back("outer after nested emit");
    (void)bus->Subscribe(kAlert, late);
    bus->Unsubscribe(kAlert, removed);
  };
  inner->hook = [&](const EventData&) { order.push_back("inner"); };

  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([bus, done] {
    bus->Emit({EventType(records::kEventAlertTriggered), {}});
    done->set_value();
  }).detach();
  // A bounded wait rather than a join, so that a deadlock fails the test instead of hanging it.
  if (finished.wait_for(testwait::ScaledWait(std::chrono::seconds(60))) !=
      std::future_status::ready) {
    FAIL() << "an emit from a subscriber's callback locked the bus up";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer after nested emit"}));
  EXPECT_TRUE(late->seen.empty()) << "a subscription made during a delivery counts from the next";
  EXPECT_TRUE(removed->seen.empty()) << "an unsubscribed subscriber is not called";
  EXPECT_FALSE(outer->overlapped());

  // Without its hook, `outer` only records, so this second emit shows the table as the first one
  // left it: `late` is in and `removed` is out.
  outer->hook = nullptr;
  bus->Emit({kAlert, {}});
  EXPECT_EQ(outer->seen.size(), 2u);
  EXPECT_EQ(late->seen.size(), 1u);
  EXPECT_TRUE(removed->seen.empty());
  // The bus goes first, since its table still points to three of the recorders.
  delete bus;
  delete outer;
  delete inner;
  delete late;
  delete removed;
}

}  // namespace
}  // namespace mv::event
