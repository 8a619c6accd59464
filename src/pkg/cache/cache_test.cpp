#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task/clock.h"
#include "base/task/timer_service.h"

namespace mv::cache {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using StrCache = ExpiringCache<std::string, int>;

struct Fixture {
  base::FakeClock clock;
  base::TimerService timers{clock, 0};  // sweeps run inside Advance
  std::vector<std::pair<std::string, int>> evicted;

  std::unique_ptr<StrCache> Make(std::chrono::nanoseconds expire, std::chrono::nanoseconds gc,
                                 bool with_callback = true) {
    StrCache::EvictFn fn;
    if (with_callback) {
      fn = [this](const std::string& k, const Item<int>& item) {
        evicted.emplace_back(k, item.Data);
      };
    }
    auto c = NewCache<std::string, int>(expire, gc, fn, {&timers});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

TEST(ExpiringCacheTest, ExpiredItemStaysUntilTheNextSweep) {
  Fixture f;
  auto c = f.Make(minutes(5), minutes(1));
  c->PutWithExpire("short", 1, seconds(1));
  c->Put("long", 2);
  f.clock.Advance(seconds(2));
  EXPECT_EQ(c->Get("short"), 1);  // past its expiry, not yet swept
  EXPECT_EQ(c->Size(), 2u);
  EXPECT_TRUE(f.evicted.empty());
  f.clock.Advance(seconds(58));  // first tick at 60 s
  EXPECT_EQ(f.evicted, (std::vector<std::pair<std::string, int>>{{"short", 1}}));
  EXPECT_EQ(c->Get("short"), std::nullopt);
  EXPECT_EQ(c->Get("long"), 2);
  f.clock.Advance(minutes(5));
  EXPECT_EQ(f.evicted.size(), 2u);
  EXPECT_EQ(c->Size(), 0u);
}

TEST(ExpiringCacheTest, ExpiryEqualToTheSweepReadingIsKept) {
  Fixture f;
  auto c = f.Make(minutes(1), minutes(1));
  c->Put("edge", 7);  // expires exactly at the first tick
  f.clock.Advance(minutes(1));
  EXPECT_EQ(c->Get("edge"), 7);
  EXPECT_TRUE(f.evicted.empty());
  f.clock.Advance(minutes(1));
  EXPECT_EQ(f.evicted.size(), 1u);
}

TEST(ExpiringCacheTest, RenewIsAPutOfTheHeldData) {
  Fixture f;
  auto c = f.Make(minutes(2), minutes(1));
  EXPECT_EQ(c->Renew("missing"), std::nullopt);
  EXPECT_EQ(c->Size(), 0u);  // renewing makes nothing
  c->Put("used", 1);
  c->Put("left", 2);
  const base::SysTime put_at = f.clock.Now();
  f.clock.Advance(seconds(90));
  EXPECT_EQ(c->Renew("used"), 1);
  // Swept at 3 min: "left" expired at 2 min, "used" lives until 3.5 min.
  f.clock.Advance(seconds(90));
  EXPECT_EQ(f.evicted, (std::vector<std::pair<std::string, int>>{{"left", 2}}));
  std::optional<Item<int>> used = c->Delete("used");
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->Data, 1);
  EXPECT_EQ(used->Added, put_at + seconds(90));  // as a Put at the renewal would have it
}

TEST(ExpiringCacheTest, PutReplacesAndDeleteHandsOutWithoutCallbacks) {
  Fixture f;
  auto c = f.Make(minutes(5), minutes(1));
  c->Put("k", 1);
  c->Put("k", 2);
  EXPECT_EQ(c->Get("k"), 2);
  EXPECT_EQ(c->Size(), 1u);
  std::optional<Item<int>> gone = c->Delete("k");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->Data, 2);
  EXPECT_EQ(c->Delete("k"), std::nullopt);
  EXPECT_EQ(c->Get("missing"), std::nullopt);
  (void)c->Stop();
  EXPECT_TRUE(f.evicted.empty());
}

TEST(ExpiringCacheTest, UpsertWithFn) {
  Fixture f;
  auto c = f.Make(minutes(2), minutes(1));
  bool saw_absent = false;
  c->UpsertWithFn("n", [&](const int* old) {
    saw_absent = old == nullptr;
    return 10;
  });
  EXPECT_TRUE(saw_absent);
  EXPECT_EQ(c->Get("n"), 10);
  base::SysTime added = f.clock.Now();

  f.clock.Advance(seconds(90));
  c->UpsertWithFn("n", [](const int* old) { return *old + 1; });
  EXPECT_EQ(c->Get("n"), 11);
  // Renewed to now + 2 min: survives the ticks at 2 and 3 min, goes at 4 min.
  f.clock.Advance(seconds(90));  // t = 3 min
  EXPECT_EQ(c->Get("n"), 11);
  std::optional<Item<int>> item = c->Delete("n");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->Added, added);  // kept from the first store
  EXPECT_EQ(item->Expire, f.clock.SteadyNow() + seconds(30));
}

TEST(ExpiringCacheTest, StopEvictsEverythingBeforeReturning) {
  Fixture f;
  auto c = f.Make(minutes(5), minutes(1));
  c->Put("a", 1);
  c->Put("b", 2);
  c->Put("c", 3);
  (void)c->Stop();
  EXPECT_EQ(f.evicted.size(), 3u);
  EXPECT_EQ(c->Size(), 0u);
  (void)c->Stop();  // a second call returns and does nothing
  EXPECT_EQ(f.evicted.size(), 3u);
  // After Stop the map still works, but nothing expires any more.
  c->PutWithExpire("late", 4, seconds(1));
  f.clock.Advance(minutes(10));
  EXPECT_EQ(c->Get("late"), 4);
  EXPECT_EQ(f.evicted.size(), 3u);
}

TEST(ExpiringCacheTest, NoCallbackMeansSilentExpiry) {
  Fixture f;
  auto c = f.Make(seconds(1), seconds(10), /*with_callback=*/false);
  c->Put("x", 1);
  f.clock.Advance(seconds(10));
  EXPECT_EQ(c->Size(), 0u);
}

TEST(ExpiringCacheTest, CallbacksRunOutsideTheLockAndMayReenter) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  StrCache* self = nullptr;
  std::vector<size_t> sizes_seen;
  auto made = StrCache::New(seconds(1), seconds(10),
                            [&](const std::string& key, const Item<int>& item) {
                              // Each of these takes the cache's lock; holding it here would
                              // deadlock.
                              sizes_seen.push_back(self->Size());
                              (void)self->Get(key);
                              if (item.Data < 3) self->Put(key, item.Data + 1);
                            },
                            {&timers});
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<StrCache> c = std::move(*made);
  self = c.get();
  c->Put("again", 1);
  c->Put("other", 5);
  clock.Advance(seconds(10));
  EXPECT_EQ(sizes_seen.size(), 2u);
  EXPECT_EQ(c->Get("again"), 2);  // stored again by its own eviction
  EXPECT_EQ(c->Get("other"), std::nullopt);
  clock.Advance(seconds(10));
  EXPECT_EQ(c->Get("again"), 3);
}

TEST(ExpiringCacheTest, NonPositiveSweepPeriodIsRefused) {
  for (auto period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    auto c = StrCache::New(seconds(1), period);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "cache sweep interval must be positive");
  }
}

TEST(ExpiringCacheTest, ConcurrentUseWithRealSweeps) {
  base::TimerService timers(base::RealClock(), 1);
  std::atomic<int> evictions{0};
  auto made = StrCache::New(std::chrono::microseconds(200), std::chrono::milliseconds(1),
                            [&](const std::string&, const Item<int>&) { evictions.fetch_add(1); },
                            {&timers});
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<StrCache> c = std::move(*made);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i % 50);
        c->Put(key, i);
        (void)c->Get(key);
        c->UpsertWithFn(key, [](const int* old) { return old ? *old + 1 : 0; });
        if (i % 7 == 0) (void)c->Delete(key);
        (void)c->Size();
      }
    });
  }
  for (auto& t : threads) t.join();
  // A sweep may still be running here (entries taken out of the map, callbacks not yet called),
  // so the count before Stop and the size cannot be read as one snapshot: Stop must empty the
  // cache, and once it returns no callback runs any more.
  const int before_stop = evictions.load();
  (void)c->Stop();
  const int after_stop = evictions.load();
  EXPECT_GE(after_stop, before_stop);
  EXPECT_EQ(c->Size(), 0u);
  c.reset();
  EXPECT_EQ(evictions.load(), after_stop);
}

}  // namespace
}  // namespace mv::cache
