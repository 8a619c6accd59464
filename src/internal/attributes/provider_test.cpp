/*
 * Checks how long the provider keeps attribute records and source tags, and which calls prolong
 * their lives. Most tests build a provider on a fake clock, register tags, ask for records and
 * move the clock by hand, so that expiry and sweeping happen at exact minutes. Records are
 * compared as pointers, because the sharing of one object is what is being checked. The last two
 * tests run threads against one provider, first with the clock standing still and then with sweeps
 * going on.
 */
#include "internal/attributes/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"

namespace mv::attributes {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// kName is this source followed by "|error_count.sum". The two must stay in step, since tags
// registered under kSource reach the record of kName through this shared prefix.
constexpr const char* kSource = "Morv|stat|host1|File|/var/log/a.log";
constexpr const char* kName = "Morv|stat|host1|File|/var/log/a.log|error_count.sum";

// The order of the members matters: the provider uses the timer service and the service uses the
// clock, so each is declared after what it needs and destroyed before it.
struct Fixture {
  base::FakeClock clock;
  base::TimerService timers{clock, 0};  // sweeps run inside Advance, one per minute
  std::shared_ptr<Provider> p = NewProvider({&timers});
};

TEST(ProviderTest, RecordFromThePipedName) {
  struct Case {
    std::string name;
    records::ObservationAttributes want;
  };
  // The wanted values follow the field order of ObservationAttributes: name, source, source type,
  // source name, stat, log type, log pattern, tags. In the last row the final dot sets off the
  // stat, and the earlier dot becomes an underscore in the name.
  const Case cases[] = {
      {kName, {"error_count.sum", kSource, "File", "/var/log/a.log", "sum", "", "", {}}},
      // A group id of several sources: its source type follows the piped-name
      // reading, and it has no tags.
      {"Morv|stat|host1|web|combined|latency.p95",
       {"latency.p95", "Morv|stat|host1|web|combined", "web", "combined", "p95", "", "", {}}},
      {"Morv|host1|combined|Err Count.max",
       {"err_count.max", "Morv|host1|combined", "Morv|host1|combined", "", "max", "", "", {}}},
      {"a.b.count", {"a_b.count", "", "", "", "count", "", "", {}}},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttrPtr r = f.p->Get(c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name, c.want.Name);
    EXPECT_EQ(r->Source, c.want.Source);
    EXPECT_EQ(r->SourceType, c.want.SourceType);
    EXPECT_EQ(r->SourceName, c.want.SourceName);
    EXPECT_EQ(r->StatType, c.want.StatType);
    EXPECT_EQ(r->LogType, "");
    EXPECT_EQ(r->LogPattern, "");
    EXPECT_TRUE(r->CustomTags.empty());
  }
}

TEST(ProviderTest, SameRecordWhileInUseAndTagsOfItsSource) {
  Fixture f;
  // Registered before the first Get, because a record copies its source's tags at the moment it is
  // made.
  f.p->RegisterCustomTags(kSource, records::TagMap{{"container", "web-1"}});
  AttrPtr first = f.p->Get(kName);
  EXPECT_EQ(first->CustomTags, (records::TagMap{{"container", "web-1"}}));
  EXPECT_EQ(f.p->Get(kName), first);

  // Read every 4 minutes it is never made again, so newer tags never reach it.
  f.p->RegisterCustomTags(kSource, records::TagMap{{"container", "web-2"}});
  // Eight steps of 4 minutes make 32 minutes, far beyond the 5-minute lifetime, yet no gap between
  // two reads reaches it.
  for (int i = 0; i < 8; ++i) {
    f.clock.Advance(minutes(4));
    ASSERT_EQ(f.p->Get(kName), first) << i;
  }
  EXPECT_EQ(first->CustomTags, (records::TagMap{{"container", "web-1"}}));
  // The source's tags were renewed by those reads and are still there.
  ASSERT_NE(f.p->GetCustomTags(kSource), nullptr);
  EXPECT_EQ(*f.p->GetCustomTags(kSource), (records::TagMap{{"container", "web-2"}}));
}

TEST(ProviderTest, UnusedRecordIsMadeAgainWithTheTagsOfThatTime) {
  Fixture f;
  AttrPtr first = f.p->Get(kName);  // stored at 0:00
  EXPECT_TRUE(first->CustomTags.empty());
  f.clock.Advance(minutes(1));
  f.p->RegisterCustomTags(kSource, records::TagMap{{"pod", "api"}});
  f.clock.Advance(minutes(1));
  EXPECT_EQ(f.p->Get(kName), first);  // 2:00: renewed to 7:00, still without tags

  f.clock.Advance(minutes(2));
  ASSERT_NE(f.p->GetCustomTags(kSource), nullptr);  // 4:00: keeps the tags alive
  f.clock.Advance(minutes(3));
  EXPECT_EQ(f.p->Get(kName), first);  // 7:00: expired but not yet swept
  // That read renewed it to 12:00; at 13:00 it is swept.
  f.clock.Advance(minutes(4));
  // Reading the tags renews them to 16:00 but leaves the record alone. Without this read the tags
  // would also run out at 12:00 and be swept at 13:00, and the new record would have none.
  ASSERT_NE(f.p->GetCustomTags(kSource), nullptr);  // 11:00
  f.clock.Advance(minutes(2));
  AttrPtr second = f.p->Get(kName);  // 13:00
  // The test still holds the first record, so a new one cannot reuse its address and different
  // pointers do prove different objects.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->CustomTags, (records::TagMap{{"pod", "api"}}));
  EXPECT_TRUE(first->CustomTags.empty());  // a handed-out record never changes
}

TEST(ProviderTest, EachUseRenewsTheTags) {
  // What happens at 4:00 to tags registered at 0:00, and whether they are
  // there at 8:00 (nothing renewed: swept at 6:00).
  struct Case {
    const char* name;
    std::function<void(Provider&)> use_at_4m;
    bool present_at_8m;
  };
  // A use at 4:00 moves the expiry from 5:00 to 9:00, so the tags outlast the check at 8:00.
  // Registering an empty map counts as present, since the check is for a null pointer and not for
  // an empty map.
  const Case cases[] = {
      {"unused", [](Provider&) {}, false},
      {"registered again", [](Provider& p) { p.RegisterCustomTags(kSource, records::TagMap{}); },
       true},
      {"a name of the source", [](Provider& p) { p.Get(kName); }, true},
      {"the tags read", [](Provider& p) { p.GetCustomTags(kSource); }, true},
      {"a name of another source",
       [](Provider& p) { p.Get("Morv|stat|host1|File|/var/log/b.log|x.sum"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.p->RegisterCustomTags(kSource, records::TagMap{{"k", "v"}});
    f.clock.Advance(minutes(4));
    c.use_at_4m(*f.p);
    f.clock.Advance(minutes(4));
    EXPECT_EQ(f.p->GetCustomTags(kSource) != nullptr, c.present_at_8m);
  }
}

TEST(ProviderTest, TagsLiveFiveToSixMinutesAfterTheirLastUse) {
  struct Case {
    std::chrono::seconds after;
    bool present;
  };
  const Case cases[] = {
      {seconds(0), true},    {seconds(299), true},
      {seconds(330), true},  // expired at 5:00, kept by the 5:00 sweep (not before it)
      {seconds(360), false}, {seconds(3600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // A new fixture for each case, because the read that checks for the tags also renews them and
    // would shift the times of the next case.
    Fixture f;
    EXPECT_EQ(f.p->GetCustomTags("never-registered"), nullptr);
    f.p->RegisterCustomTags(kSource, records::TagMap{{"k", "v"}});
    f.clock.Advance(c.after);
    EXPECT_EQ(f.p->GetCustomTags(kSource) != nullptr, c.present);
  }
}

TEST(ProviderTest, RegisteredTagsAreTheSharedObject) {
  Fixture f;
  auto tags = std::make_shared<const records::TagMap>(records::TagMap{{"k", "v"}});
  f.p->RegisterCustomTags(kSource, tags);
  EXPECT_EQ(f.p->GetCustomTags(kSource), tags);
  f.p->RegisterCustomTags(kSource, records::TagMap{{"k", "w"}});  // replaces
  EXPECT_EQ(f.p->GetCustomTags(kSource)->at("k"), "w");
}

TEST(ProviderTest, StopDropsEverythingOnce) {
  Fixture f;
  EXPECT_EQ(f.p->Name(), "attribute-provider");
  f.p->RegisterCustomTags(kSource, records::TagMap{{"k", "v"}});
  AttrPtr before = f.p->Get(kName);
  EXPECT_TRUE(f.p->Stop().has_value());
  // The second call returns early on the stopped flag and still reports success.
  EXPECT_TRUE(f.p->Stop().has_value());
  EXPECT_EQ(f.timers.ActiveCount(), 0u);
  EXPECT_EQ(f.p->GetCustomTags(kSource), nullptr);
  // A stopped provider still answers with a record, here a new one because the cache was emptied.
  EXPECT_NE(f.p->Get(kName), before);
}

TEST(ProviderTest, ConcurrentCallersShareOneRecord) {
  Fixture f;
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes its own slot without a lock and the
  // vector never reallocates under them.
  std::vector<AttrPtr> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        f.p->RegisterCustomTags("src" + std::to_string(i % 7), records::TagMap{{"i", "x"}});
        f.p->GetCustomTags("src" + std::to_string(i % 5));
        AttrPtr r = f.p->Get(kName);
        if (seen[t] == nullptr) seen[t] = r;
        // The clock never moves here, so the record cannot expire, and registering tags for other
        // sources must not replace it.
        ASSERT_EQ(r, seen[t]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(ProviderTest, SweepsRunBesideCallers) {
  Fixture f;
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int i = 0; i < 30; ++i) f.clock.Advance(minutes(1));
    done = true;
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      // Each caller goes on until the sweeper is done and it has made at least 100 rounds, so
      // calls overlap with the sweeps however the threads are scheduled.
      for (int i = 0; !done || i < 100; ++i) {
        std::string src = "Morv|stat|h|File|/f" + std::to_string((i + t) % 4);
        f.p->RegisterCustomTags(src, records::TagMap{{"t", std::to_string(t)}});
        AttrPtr r = f.p->Get(src + "|lines.count");
        ASSERT_NE(r, nullptr);
        // The source is compared rather than the pointer, since a sweep may drop a record between
        // two rounds and have it made again.
        ASSERT_EQ(r->Source, src);
        f.p->GetCustomTags(src);
      }
    });
  }
  sweeper.join();
  for (auto& c : callers) c.join();
}

}  // namespace
}  // namespace mv::attributes
