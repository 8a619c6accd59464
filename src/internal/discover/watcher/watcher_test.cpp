#include "internal/discover/watcher/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/context.h"

namespace mv::discover::watcher {
namespace {

using namespace std::chrono_literals;

class FakeItem : public WatchItem {
 public:
  explicit FakeItem(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }

 private:
  std::string id_;
};

// What the test scripts and observes of a fake strategy; shared because the watcher owns the
// strategy itself.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> listing;
  bool fail = false;
  int lists = 0;

  int Lists() {
    std::lock_guard lock(mu);
    return lists;
  }

  void Set(std::vector<std::string> ids, bool failing = false) {
    std::lock_guard lock(mu);
    listing = std::move(ids);
    fail = failing;
  }
  // Waits until the watcher has begun its n-th listing. Since listings run one after another on
  // the watcher's task, every operation of the listings before it has been taken by then.
  bool WaitLists(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testwait::ScaledWait(60s), [&] { return lists >= n; });
  }
};

class FakeStrategy : public Strategy {
 public:
  FakeStrategy(std::shared_ptr<Script> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  std::map<std::string, std::string> GetCustomAttributes(const WatchItem& item) override {
    return {{"id", item.ID()}};
  }
  base::Result<std::vector<WatchItemPtr>> List(const base::ContextPtr&) override {
    std::lock_guard lock(s_->mu);
    ++s_->lists;
    s_->cv.notify_all();
    if (s_->fail) return base::Fail("listing failed");
    std::vector<WatchItemPtr> out;
    for (const auto& id : s_->listing) out.push_back(std::make_shared<FakeItem>(id));
    return out;
  }
  std::string Name() const override { return name_; }
  void PopulateSrcDef(records::SourceDef& def, const WatchItem& item) override {
    def.Path = item.ID();
  }

 private:
  std::shared_ptr<Script> s_;
  std::string name_;
};

records::SourceDef FileDef(const std::string& path, const std::string& group = "") {
  records::SourceDef d;
  d.Tag = "t";
  d.Host = "h";
  d.Type = "File";
  d.Path = path;
  d.GroupName = group;
  return d;
}

records::RuleDef Rule(const std::string& name) {
  records::RuleDef r;
  r.Name = name;
  return r;
}

class WatcherTest : public ::testing::Test {
 protected:
  WatcherOptions Options(std::chrono::nanoseconds missing_grace = kMissingGrace) {
    WatcherOptions o;
    o.clock = &clock_;
    o.missing_grace = missing_grace;
    o.table = table_;
    o.new_strategy =
        [this](const records::SourceDef& def) -> base::Result<std::unique_ptr<Strategy>> {
      return std::make_unique<FakeStrategy>(script_, "Fake:" + def.Path);
    };
    return o;
  }
  std::shared_ptr<Watcher> Make(const records::SourceDef& def,
                                std::chrono::nanoseconds missing_grace = kMissingGrace) {
    auto w = NewWatcher(def, Options(missing_grace));
    EXPECT_TRUE(w.has_value());
    return w.has_value() ? *w : nullptr;
  }
  // Takes n operations from `ch` as "<op> <workflow> <rule> <path>".
  std::vector<std::string> Take(const base::Chan<records::PipelineOp>& ch, int n) {
    std::vector<std::string> out;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    for (int i = 0; i < n; ++i) {
      auto op = ch.Recv(ctx);
      if (!op) break;
      out.push_back(op->Operation + " " + op->Workflow + " " + op->Rule.Name + " " +
                    op->Source.Path);
    }
    cancel();
    return out;
  }
  void StopAndWait(Watcher& w) {
    stopper::Done done;
    w.Stop(done);
    EXPECT_TRUE(done.Signalled());
  }

  base::FakeClock clock_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<WatcherTable> table_ = std::make_shared<WatcherTable>();
  base::Chan<records::PipelineOp> out_;
  std::shared_ptr<attributes::Provider> attrs_ = std::make_shared<attributes::Provider>();
};

// Without a grace an item is removed at the first listing that misses it, which shows the order
// of a refresh's operations; the grace has tests of its own below.
TEST_F(WatcherTest, ListsAtStartThenEveryIntervalAddsBeforeRemoves) {
  auto w = Make(FileDef("/refresh"), /*missing_grace=*/0s);
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  w->AddRuleDef("wf2", Rule("r2"), out_, attrs_, {});
  script_->Set({"a", "b"});
  w->Start();
  w->Start();  // a second start does nothing

  // The first listing runs at start: the clock has not moved.
  ASSERT_TRUE(script_->WaitLists(1));
  EXPECT_EQ(Take(out_, 4), (std::vector<std::string>{"Add wf1 r1 a", "Add wf2 r2 a", "Add wf1 r1 b",
                                                     "Add wf2 r2 b"}));
  EXPECT_EQ(attrs_->GetCustomTags("t|stat|h|File|a")->at("id"), "a");
  clock_.Advance(4900ms);
  EXPECT_EQ(script_->Lists(), 1);  // the next one waits for the first tick
  clock_.Advance(100ms);
  ASSERT_TRUE(script_->WaitLists(2));

  // A duplicate id gives one "Add" per rule; every "Add" of a refresh precedes its "Remove"s.
  script_->Set({"b", "c", "c"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(3));
  EXPECT_EQ(Take(out_, 4), (std::vector<std::string>{"Add wf1 r1 c", "Add wf2 r2 c",
                                                     "Remove wf1 r1 a", "Remove wf2 r2 a"}));

  // A failed listing keeps the items; the next one is compared with what was known before.
  script_->Set({}, /*failing=*/true);
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(4));
  script_->Set({"c", "a"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(5));
  // An item that comes back after its removal is added again. (The known items are read only
  // once the sends are taken: the watcher holds its lock while a send waits for the pipeline
  // manager.)
  EXPECT_EQ(Take(out_, 4), (std::vector<std::string>{"Add wf1 r1 a", "Add wf2 r2 a",
                                                     "Remove wf1 r1 b", "Remove wf2 r2 b"}));
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(6));  // an unchanged listing sent nothing
  EXPECT_EQ(w->KnownIDsForTest(), (std::vector<std::string>{"a", "c"}));
  StopAndWait(*w);
}

TEST_F(WatcherTest, ItemsFoundAfterTheFirstListingAreNew) {
  // What the first listing finds was there before the watcher; what a later one finds is new,
  // so its file is read from its start. A failed listing is no first listing.
  auto w = Make(FileDef("/new"), /*missing_grace=*/0s);
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  script_->Set({}, /*failing=*/true);
  w->Start();
  ASSERT_TRUE(script_->WaitLists(1));
  const auto next = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    auto op = out_.Recv(ctx);
    cancel();
    EXPECT_TRUE(op.has_value());
    return op.has_value() ? op->Source.Path + (op->Source.ReadFromStart ? " new" : " old") : "";
  };
  script_->Set({"a"});
  clock_.Advance(5s);
  EXPECT_EQ(next(), "a old");
  script_->Set({"a", "b"});
  clock_.Advance(5s);
  EXPECT_EQ(next(), "b new");
  StopAndWait(*w);
}

TEST_F(WatcherTest, LateRuleGetsKnownItems) {
  auto w = Make(FileDef("/late"), /*missing_grace=*/0s);
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  script_->Set({"a", "b"});
  w->Start();
  ASSERT_TRUE(script_->WaitLists(1));
  ASSERT_EQ(Take(out_, 2).size(), 2u);

  base::Chan<records::PipelineOp> late;
  std::thread adder([&] { w->AddRuleDef("wf2", Rule("r2"), late, attrs_, {}); });
  std::vector<std::string> replay = Take(late, 2);
  adder.join();
  std::sort(replay.begin(), replay.end());
  EXPECT_EQ(replay, (std::vector<std::string>{"Add wf2 r2 a", "Add wf2 r2 b"}));

  // Both rules hear of later changes, on their own channels.
  script_->Set({"b", "c"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(2));
  std::vector<std::string> first, second;
  std::thread t([&] { second = Take(late, 2); });
  first = Take(out_, 2);
  t.join();
  EXPECT_EQ(first, (std::vector<std::string>{"Add wf1 r1 c", "Remove wf1 r1 a"}));
  EXPECT_EQ(second, (std::vector<std::string>{"Add wf2 r2 c", "Remove wf2 r2 a"}));
  StopAndWait(*w);
}

// Every operation of an item carries the definition its first "Add" carried: the "Add" a rule
// that joins later gets and the "Remove", for an item of the first listing and for a new one.
TEST_F(WatcherTest, AnItemsOperationsCarryTheDefinitionOfItsAdd) {
  auto w = Make(FileDef("/same", "grp"), /*missing_grace=*/0s);
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  const auto next = [](const base::Chan<records::PipelineOp>& ch) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    auto op = ch.Recv(ctx);
    cancel();
    EXPECT_TRUE(op.has_value());
    if (!op.has_value()) return std::pair<std::string, std::string>{};
    return std::pair{op->Operation + " " + op->Source.Path,
                     op->Source.PlusString() + (op->Source.ReadFromStart ? " new" : " old")};
  };
  script_->Set({"a"});
  w->Start();
  ASSERT_TRUE(script_->WaitLists(1));
  std::map<std::string, std::string> added;  // path -> definition of its first "Add"
  auto [op_a, def_a] = next(out_);
  EXPECT_EQ(op_a, "Add a");
  added["a"] = def_a;
  script_->Set({"a", "b"});
  clock_.Advance(5s);
  auto [op_b, def_b] = next(out_);
  EXPECT_EQ(op_b, "Add b");
  added["b"] = def_b;
  EXPECT_NE(added["a"], added["b"]);
  EXPECT_TRUE(added["b"].ends_with(" new")) << added["b"];

  base::Chan<records::PipelineOp> late;
  std::thread adder([&] { w->AddRuleDef("wf2", Rule("r2"), late, attrs_, {}); });
  for (int i = 0; i < 2; ++i) {
    auto [op, def] = next(late);
    ASSERT_TRUE(op.starts_with("Add ")) << op;
    EXPECT_EQ(def, added[op.substr(4)]) << op;
  }
  adder.join();

  script_->Set({});
  clock_.Advance(5s);
  // Each channel's are taken on a thread of their own, into a list of their own.
  std::vector<std::pair<std::string, std::string>> removed, removed_late;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) removed_late.push_back(next(late));
  });
  for (int i = 0; i < 2; ++i) removed.push_back(next(out_));
  t.join();
  removed.insert(removed.end(), removed_late.begin(), removed_late.end());
  ASSERT_EQ(removed.size(), 4u);
  for (const auto& [op, def] : removed) {
    ASSERT_TRUE(op.starts_with("Remove ")) << op;
    EXPECT_EQ(def, added[op.substr(7)]) << op;
  }
  StopAndWait(*w);
}

// Many items listed at once go out in batches: every operation once, items in listing order and
// each item's rules in their order, also where a batch ends between two rules of one item. A stop
// during a batch records exactly the items whose every "Add" was taken.
TEST_F(WatcherTest, ManyNewItemsAreSentInOrderAndAStopRecordsOnlyWhatWasTaken) {
  struct Case {
    const char* what;
    int items;
    size_t taken;  // operations taken before the stop; all of them when past the end
  };
  const Case cases[] = {
      {"all taken", 3 * static_cast<int>(kItemBatch) + 5, SIZE_MAX},
      {"stopped within the first batch", 3 * static_cast<int>(kItemBatch), 21},
      {"stopped on a batch's end", 3 * static_cast<int>(kItemBatch), kSendBatch},
      {"stopped in a later batch", 3 * static_cast<int>(kItemBatch), kSendBatch * 2 + 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_ = std::make_shared<Script>();
    auto w = Make(FileDef("/many" + std::to_string(n++)), /*missing_grace=*/0s);
    w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
    w->AddRuleDef("wf2", Rule("r2"), out_, attrs_, {});
    std::vector<std::string> ids, want;
    for (int i = 0; i < c.items; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "f%04d", i);
      ids.push_back(id);
      want.push_back(std::string("Add wf1 r1 ") + id);
      want.push_back(std::string("Add wf2 r2 ") + id);
    }
    script_->Set(ids);
    w->Start();
    const size_t take = std::min(c.taken, want.size());
    EXPECT_EQ(Take(out_, static_cast<int>(take)),
              std::vector<std::string>(want.begin(), want.begin() + take));
    if (take == want.size()) {
      ASSERT_TRUE(testwait::Eventually([&] { return w->KnownIDsForTest().size() == ids.size(); }));
      EXPECT_EQ(w->KnownIDsForTest(), ids);
      EXPECT_EQ(attrs_->GetCustomTags("t|stat|h|File|" + ids.back())->at("id"), ids.back());
      // Gone all at once: one "Remove" per item and rule, each item's in rule order.
      script_->Set({});
      clock_.Advance(kRefreshInterval);
      std::vector<std::string> removes = Take(out_, static_cast<int>(want.size()));
      ASSERT_EQ(removes.size(), want.size());
      std::vector<std::string> removed;
      for (size_t i = 0; i < removes.size(); i += 2) {
        const std::string id = removes[i].substr(removes[i].rfind(' ') + 1);
        EXPECT_EQ(removes[i], "Remove wf1 r1 " + id);
        EXPECT_EQ(removes[i + 1], "Remove wf2 r2 " + id);
        removed.push_back(id);
      }
      std::sort(removed.begin(), removed.end());
      EXPECT_EQ(removed, ids);
      ASSERT_TRUE(testwait::Eventually([&] { return w->KnownIDsForTest().empty(); }));
    } else {
      // The watcher waits for the next operation to be taken; the stop ends that wait.
      ASSERT_TRUE(testwait::Eventually([&] { return out_.HasBlockedSender(); }));
      StopAndWait(*w);
      EXPECT_EQ(w->KnownIDsForTest(),
                std::vector<std::string>(ids.begin(), ids.begin() + c.taken / 2));
      EXPECT_FALSE(out_.TryRecv().has_value());
    }
    StopAndWait(*w);
  }
}

TEST_F(WatcherTest, StopGivesWayDuringBlockedSend) {
  auto w = Make(FileDef("/blocked"));
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  script_->Set({"a"});
  w->Start();
  ASSERT_TRUE(script_->WaitLists(1));
  // Nobody takes the "Add": the send waits until the stop ends it.
  StopAndWait(*w);
  EXPECT_FALSE(w->IsRunning());
  EXPECT_TRUE(w->KnownIDsForTest().empty());
  // Stopped: a second stop reports at once, a start does nothing, and the key is free again.
  StopAndWait(*w);
  w->Start();
  EXPECT_FALSE(w->IsRunning());
  auto again = Make(FileDef("/blocked"));
  EXPECT_NE(again.get(), w.get());
}

TEST_F(WatcherTest, StopRightAfterStartEndsTheFirstListing) {
  auto w = Make(FileDef("/early"));
  StopAndWait(*w);  // never started: reports at once
  w = Make(FileDef("/early2"));
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  script_->Set({"a"});
  w->Start();
  // Whether the first listing has begun or its "Add" waits for a taker, the stop ends it.
  StopAndWait(*w);
  EXPECT_FALSE(w->IsRunning());
  clock_.Advance(10s);
  EXPECT_LE(script_->Lists(), 1);  // nothing lists after the stop
  EXPECT_FALSE(out_.TryRecv().has_value());
  EXPECT_TRUE(w->KnownIDsForTest().empty());
}

// An item missing from the listings keeps its sources until it has been missing for the grace,
// timed from the first listing that missed it; the listings come every 5 s.
TEST_F(WatcherTest, MissingItemIsRemovedOnlyAfterTheGrace) {
  struct Case {
    std::chrono::nanoseconds grace;
    int removed_at;  // the missing listing that removes the item, 1 being the first to miss it
  };
  const Case cases[] = {{0s, 1}, {1ms, 2}, {5s, 2}, {7s, 3}, {kMissingGrace, 3}, {12s, 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grace " << c.grace.count() << "ns");
    script_ = std::make_shared<Script>();
    auto w = Make(FileDef("/grace" + std::to_string(n++)), c.grace);
    w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
    script_->Set({"a", "b"});
    w->Start();
    ASSERT_TRUE(script_->WaitLists(1));
    ASSERT_EQ(Take(out_, 2), (std::vector<std::string>{"Add wf1 r1 a", "Add wf1 r1 b"}));
    script_->Set({"b"});
    for (int missed = 1; missed <= c.removed_at; ++missed) {
      clock_.Advance(kRefreshInterval);
      // The listing before this one began sent nothing: nobody took from `out_` meanwhile, and
      // the watcher lists one listing after another.
      ASSERT_TRUE(script_->WaitLists(1 + missed));
    }
    ASSERT_EQ(Take(out_, 1), std::vector<std::string>{"Remove wf1 r1 a"});
    // Removed once only: the next listing sends nothing either.
    clock_.Advance(kRefreshInterval);
    ASSERT_TRUE(script_->WaitLists(2 + c.removed_at));
    clock_.Advance(kRefreshInterval);
    ASSERT_TRUE(script_->WaitLists(3 + c.removed_at));
    StopAndWait(*w);
  }
}

TEST_F(WatcherTest, ItemListedAgainWithinTheGraceKeepsItsSources) {
  auto w = Make(FileDef("/back"));
  w->AddRuleDef("wf1", Rule("r1"), out_, attrs_, {});
  script_->Set({"a", "b"});
  w->Start();
  ASSERT_TRUE(script_->WaitLists(1));
  ASSERT_EQ(Take(out_, 2), (std::vector<std::string>{"Add wf1 r1 a", "Add wf1 r1 b"}));

  // Renamed away by a rotation and created again before the next listing: no "Remove", no "Add".
  script_->Set({"b"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(2));
  script_->Set({"a", "b"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(3));

  // A late rule gets the known items, whether listed or missing within the grace.
  script_->Set({"b"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(4));
  base::Chan<records::PipelineOp> late;
  std::thread adder([&] { w->AddRuleDef("wf2", Rule("r2"), late, attrs_, {}); });
  std::vector<std::string> replay = Take(late, 2);
  // Had the listing at 15 s sent something, the watcher would hold its lock in that send, and the
  // rule's adder would wait for it: the stop ends the send.
  if (replay.size() < 2) StopAndWait(*w);
  adder.join();
  std::sort(replay.begin(), replay.end());
  ASSERT_EQ(replay, (std::vector<std::string>{"Add wf2 r2 a", "Add wf2 r2 b"}));

  // The absence is timed anew from the listing at 15 s, and a failed listing neither ends nor
  // restarts it: without the listing at 10 s the item would have gone at 15 s.
  script_->Set({}, /*failing=*/true);
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(5));
  script_->Set({"b"});
  clock_.Advance(5s);
  ASSERT_TRUE(script_->WaitLists(6));
  std::vector<std::string> first, second;
  std::thread t([&] { second = Take(late, 1); });
  first = Take(out_, 1);
  t.join();
  EXPECT_EQ(first, std::vector<std::string>{"Remove wf1 r1 a"});
  EXPECT_EQ(second, std::vector<std::string>{"Remove wf2 r2 a"});
  StopAndWait(*w);
}

TEST_F(WatcherTest, SharingByKey) {
  records::SourceDef docker;
  docker.Type = "Docker";
  docker.Containers.Include = {"name=web"};
  records::SourceDef docker_other = docker;
  docker_other.Containers.Exclude = {"image=x"};
  records::SourceDef docker_group = docker;
  docker_group.GroupName = "g";
  records::SourceDef docker_pattern = docker;
  docker_pattern.LinePattern = "^x";  // outside the key
  records::SourceDef ecs;
  ecs.Type = "ECS";
  ecs.Containers = docker.Containers;
  records::SourceDef pods = FileDef("");
  pods.Type = "K8s";
  pods.Pods.Include = {"pod=a", "namespace=b"};

  EXPECT_EQ(UniqueWatcherName(FileDef("/k", "g")), "t|stat|h|File|/k|g");
  EXPECT_EQ(UniqueWatcherName(docker_other), "{[name=web] [image=x]}|");
  EXPECT_EQ(UniqueWatcherName(docker_group), "{[name=web] []}|g");
  EXPECT_EQ(UniqueWatcherName(ecs), "{[name=web] []}");
  EXPECT_EQ(UniqueWatcherName(pods), "t|stat|h|K8s|###-{[pod=a namespace=b] []}");

  auto file = Make(FileDef("/shared"));
  EXPECT_EQ(Make(FileDef("/shared")).get(), file.get());
  EXPECT_NE(Make(FileDef("/shared", "g")).get(), file.get());
  auto d = Make(docker);
  EXPECT_EQ(Make(docker_pattern).get(), d.get());
  EXPECT_EQ(d->sourceDef().LinePattern, "");  // the first definition stays the template
  EXPECT_NE(Make(docker_other).get(), d.get());
  EXPECT_NE(Make(docker_group).get(), d.get());
  EXPECT_NE(Make(ecs).get(), d.get());
  EXPECT_EQ(Make(pods).get(), Make(pods).get());

  // Another instance's table (or none) hands out a watcher of its own for the same definition;
  // the first table still has its own.
  WatcherOptions elsewhere = Options();
  elsewhere.table = std::make_shared<WatcherTable>();
  auto other = NewWatcher(FileDef("/shared"), elsewhere);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), file.get());
  elsewhere.table = nullptr;
  auto alone = NewWatcher(FileDef("/shared"), elsewhere);
  ASSERT_TRUE(alone.has_value());
  EXPECT_NE(alone->get(), file.get());
  EXPECT_NE(alone->get(), other->get());
  EXPECT_EQ(Make(FileDef("/shared")).get(), file.get());

  // Types that are sent to the pipeline manager at once never get a strategy.
  for (const char* type : {"Port", "Exec"}) {
    records::SourceDef def;
    def.Type = type;
    auto w = NewWatcher(def);
    ASSERT_FALSE(w.has_value()) << type;
    EXPECT_EQ(w.error().message(), std::string("unsupported sourceType ") + type);
  }
  records::SourceDef port;
  port.Type = "Port";
  auto o = Options();
  auto w = NewWatcher(port, o);  // a strategy alone does not make a type watchable
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "unsupported sourceType Port");
  auto f = NewWatcher(FileDef("/real/path"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Name(), "FileWatcher:/real/path");
}

}  // namespace
}  // namespace mv::discover::watcher
