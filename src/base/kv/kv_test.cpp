/*
 * Drives the store through its public calls, mostly on a clock moved by hand, so that expiry can
 * be probed to the millisecond without waiting. A typical test commits entries in one update,
 * moves the clock and reads back through a view, by key or by iterator. Further tests cover
 * rollback, a writer waiting on an open view, a closed store, and random transactions checked
 * against a plain map.
 */
#include "base/kv/kv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace mv::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
  // Milliseconds since 1970, starting on a whole second. Atomic because one test moves the clock
  // while another thread is in an update.
  std::atomic<int64_t> ms{1'700'000'000'000};
  // The returned function keeps a pointer to this clock, so the tests declare the clock before the
  // store and it outlives it.
  KVClock Fn() {
    return [this] { return TimePoint(milliseconds(ms.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// Without a clock the options stay empty and the store reads the system clock.
std::unique_ptr<KVStore> OpenStore(ManualClock* clock = nullptr) {
  KVOptions opts;
  if (clock != nullptr) opts.now = clock->Fn();
  auto store = KVStore::Open(opts);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// The lookup's result leaves the view through `out`, since the function given to it can return
// only a status. A missing key is thus an error in `out` while the view succeeds; an error of the
// view itself, as from a closed store, is returned in its place.
Result<std::string> GetKey(KVStore& s, std::string_view key) {
  Result<std::string> out = Fail("not run");
  auto st = s.View([&](KVTxn& txn) {
    out = txn.Get(key);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

TEST(KVStoreTest, GetTellsMissingKeyApart) {
  auto s = OpenStore();
  ASSERT_TRUE(s->Update([](KVTxn& t) { return t.Set("k", ""); }));
  auto empty = GetKey(*s, "k");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  auto missing = GetKey(*s, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsKeyNotFound(missing.error()));

  // A read-only transaction refuses writes, and the refusal is not "not found".
  auto st = s->View([](KVTxn& t) { return t.Set("x", "1"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(IsKeyNotFound(st.error()));
  EXPECT_FALSE(GetKey(*s, "x").has_value());
}

TEST(KVStoreTest, FailedUpdateLeavesNothingBehind) {
  auto s = OpenStore();
  ASSERT_TRUE(s->Update([](KVTxn& t) {
    if (auto st = t.Set("a", "old"); !st) return st;
    return t.Set("gone", "g");
  }));
  auto st = s->Update([](KVTxn& t) {
    (void)t.Set("a", "new1");
    (void)t.Set("a", "new2");  // the same key twice: the oldest state must come back
    (void)t.Set("b", "new");
    (void)t.Delete("gone");
    // The transaction sees its own writes before it fails.
    auto a = t.Get("a");
    if (!a || *a != "new2") return Status(Fail("own write not seen"));
    if (t.Get("gone").has_value()) return Status(Fail("own delete not seen"));
    return Status(Fail("boom"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(GetKey(*s, "a").value_or("?"), "old");
  EXPECT_EQ(GetKey(*s, "gone").value_or("?"), "g");
  EXPECT_FALSE(GetKey(*s, "b").has_value());
  // Only the first update counts, because a failed one returns before the counter is raised.
  EXPECT_EQ(s->Commits(), 1u);
}

TEST(KVStoreTest, TimeToLiveInWholeSeconds) {
  struct Case {
    const char* name;
    int64_t start_ms_in_second;  // where in its second the set happens
    std::chrono::nanoseconds ttl;
    std::chrono::milliseconds probe;  // time after the set
    bool visible;
  };
  const Case cases[] = {
      {"3h just before", 0, hours(3), hours(3) - milliseconds(1), true},
      {"3h at expiry", 0, hours(3), hours(3), false},
      {"3h well after", 0, hours(3), hours(4), false},
      // 10.700 + 1.5 s = 12.200, cut to 12: gone at 12.000 already.
      {"fractional ttl rounds down", 700, milliseconds(1500), milliseconds(1299), true},
      {"fractional ttl at cut", 700, milliseconds(1500), milliseconds(1300), false},
      // 10.700 + 0.2 s stays in second 10: expired at once; + 0.3 s reaches 11.
      {"ttl below a second within the second", 700, milliseconds(200), milliseconds(0), false},
      {"ttl below a second reaching the next", 700, milliseconds(300), milliseconds(299), true},
      {"zero ttl", 0, seconds(0), milliseconds(0), false},
      {"negative ttl", 0, seconds(-5), milliseconds(0), false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    // Places the set in second 10, at 10.000 or 10.700. With a ttl of 3 h the expiry is 10,810, so
    // one millisecond earlier the clock still reads 10,809 and the entry shows.
    clock.ms = 10'000 + c.start_ms_in_second;
    auto s = OpenStore(&clock);
    ASSERT_TRUE(s->Update([&](KVTxn& t) { return t.SetWithTTL("k", "v", c.ttl); }));
    clock.Advance(c.probe);
    EXPECT_EQ(GetKey(*s, "k").has_value(), c.visible) << c.name;
    int seen = 0;
    ASSERT_TRUE(s->View([&](KVTxn& t) {
      // The comma runs Rewind before each test of Valid, and the break stops at the first entry,
      // so `seen` ends as 0 or 1. This checks that the iterator hides the entry just as Get does.
      for (auto it = t.NewIterator(); it.Rewind(), it.Valid(); it.Next()) {
        ++seen;
        break;
      }
      return Ok();
    }));
    EXPECT_EQ(seen, c.visible ? 1 : 0) << c.name;
  }
}

// A time-to-live of centuries, up to the largest duration, reaches past the last instant that
// nanoseconds since 1970 can hold; the expiry is still right and the entry lives instead of
// wrapping into the past.
TEST(KVStoreTest, HugeTimeToLiveDoesNotWrap) {
  // The clock stands at about 1.70e18 ns and the shortest ttl adds 7.57e18, giving 9.27e18,
  // already above the 9.22e18 limit of a signed 64-bit count.
  const std::chrono::nanoseconds huge[] = {hours(24 * 365 * 240), hours(24 * 365 * 280),
                                           std::chrono::nanoseconds::max()};
  for (auto ttl : huge) {
    ManualClock clock;  // late 2023
    auto s = OpenStore(&clock);
    ASSERT_TRUE(s->Update([&](KVTxn& t) { return t.SetWithTTL("k", "v", ttl); }));
    EXPECT_EQ(GetKey(*s, "k").value_or("gone"), "v") << ttl.count();
    clock.Advance(hours(24 * 365 * 10));
    EXPECT_EQ(GetKey(*s, "k").value_or("gone"), "v") << ttl.count();
    int64_t expires = 0;
    ASSERT_TRUE(s->View([&](KVTxn& t) {
      auto it = t.NewIterator();
      it.Rewind();
      if (it.Valid()) expires = it.ExpiresAt();
      return Ok();
    }));
    EXPECT_GT(expires, 1'700'000'000 + 200LL * 365 * 24 * 3600) << ttl.count();
  }
}

// Takes the `clock` option instead of `now`. One second before the three hours are up the entry
// still shows, and the next second hides it.
TEST(KVStoreTest, ExpiriesFollowTheSharedFakeClock) {
  FakeClock clock;
  KVOptions opts;
  opts.clock = &clock;
  auto s = std::move(*KVStore::Open(opts));
  ASSERT_TRUE(s->Update([](KVTxn& t) { return t.SetWithTTL("k", "v", hours(3)); }));
  clock.Advance(hours(3) - seconds(1));
  EXPECT_TRUE(GetKey(*s, "k").has_value());
  clock.Advance(seconds(1));
  EXPECT_FALSE(GetKey(*s, "k").has_value());
}

TEST(KVStoreTest, ExpiredEntriesAreFreedAndRewritesSurvive) {
  ManualClock clock;
  auto s = OpenStore(&clock);
  ASSERT_TRUE(s->Update([](KVTxn& t) {
    for (int i = 0; i < 100; ++i) {
      if (auto st = t.SetWithTTL("tmp" + std::to_string(i), "v", seconds(10)); !st) return st;
    }
    if (auto st = t.SetWithTTL("kept", "1", seconds(10)); !st) return st;
    return Ok();
  }));
  // Written again without expiry: the old expiry must not remove it.
  ASSERT_TRUE(s->Update([](KVTxn& t) { return t.Set("kept", "2"); }));
  EXPECT_EQ(s->Size(), 101u);
  clock.Advance(seconds(11));
  // Passing time alone frees nothing; this commit does. The old heap item for "kept" carries an
  // expiry that no longer matches the entry's 0, so the key stays beside "other".
  ASSERT_TRUE(s->Update([](KVTxn& t) { return t.Set("other", "x"); }));
  EXPECT_EQ(s->Size(), 2u);
  EXPECT_EQ(GetKey(*s, "kept").value_or("?"), "2");
}

TEST(KVStoreTest, IterationInByteOrderWithSeekAndPrefix) {
  ManualClock clock;
  auto s = OpenStore(&clock);
  ASSERT_TRUE(s->Update([](KVTxn& t) {
    // Order is by unsigned byte: the key with a zero byte comes before "b." and the one with 0xFF
    // after "b.2".
    for (const std::string& k : std::vector<std::string>{
             "b.2", "a", "b.10", "b.1", std::string("b\0x", 3), "b\xff", "c", "b."}) {
      if (auto st = t.Set(k, "v" + k); !st) return st;
    }
    return t.SetWithTTL("b.15", "short", seconds(1));
  }));
  // No update follows, so "b.15" stays in the map and the iterator itself has to step over it.
  clock.Advance(seconds(2));

  struct Case {
    std::string seek;
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", {"a", std::string("b\0x", 3), "b.", "b.1", "b.10", "b.2", "b\xff", "c"}},
      {"b.", "b.", {"b.", "b.1", "b.10", "b.2"}},
      {"b.11", "b.", {"b.2"}},  // b.15 has expired and is skipped
      {"b.3", "b.", {}},
      {"d", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(s->View([&](KVTxn& t) {
      auto it = t.NewIterator();
      // Keys sharing a prefix lie side by side, so the scan may end at the first one without it;
      // an empty prefix matches every key.
      for (it.Seek(c.seek); it.ValidForPrefix(c.prefix); it.Next()) {
        got.emplace_back(it.Key());
        auto v = it.Value();
        if (!v || *v != "v" + got.back()) return Status(Fail("wrong value for " + got.back()));
      }
      return Ok();
    }));
    EXPECT_EQ(got, c.want) << "seek " << c.seek;
  }
}

TEST(KVStoreTest, ManySetsInOneTransaction) {
  auto s = OpenStore();
  constexpr int kN = 20000;
  ASSERT_TRUE(s->Update([](KVTxn& t) {
    for (int i = 0; i < kN; ++i) {
      if (auto st = t.SetWithTTL("k" + std::to_string(i), "v", hours(1)); !st) return st;
    }
    return t.Writes() == kN ? Ok() : Status(Fail("count"));
  }));
  EXPECT_EQ(s->Size(), static_cast<size_t>(kN));
}

TEST(KVStoreTest, ReadOnlyViewStaysConsistent) {
  ManualClock clock;
  auto s = OpenStore(&clock);
  ASSERT_TRUE(s->Update([](KVTxn& t) {
    (void)t.Set("a", "1");
    (void)t.Set("b", "1");
    return t.SetWithTTL("t", "x", seconds(5));
  }));
  // Declared outside the view because the join must wait until the view has returned: inside, the
  // view would hold the shared lock that the writer's update is waiting for.
  std::thread writer;
  std::atomic<bool> written{false};
  ASSERT_TRUE(s->View([&](KVTxn& t) {
    if (t.Get("a").value_or("") != "1") return Status(Fail("a"));
    writer = std::thread([&] {
      (void)s->Update([](KVTxn& w) {
        (void)w.Set("a", "2");
        return w.Set("b", "2");
      });
      written = true;
    });
    // The clock passes the entry's expiry while the view is open: the view
    // keeps the reading it started with.
    clock.Advance(seconds(10));
    if (!t.Get("t").has_value()) return Status(Fail("expired inside the view"));
    if (t.Get("b").value_or("") != "1") return Status(Fail("saw half a commit"));
    // Update cannot return while this view holds its lock, so the flag must still be false however
    // the threads are scheduled.
    if (written) return Status(Fail("writer committed during the view"));
    return Ok();
  }));
  writer.join();
  EXPECT_EQ(GetKey(*s, "a").value_or(""), "2");
  EXPECT_EQ(GetKey(*s, "b").value_or(""), "2");
  EXPECT_FALSE(GetKey(*s, "t").has_value());
}

// Random transactions (sets with and without expiry, deletes, some rolled
// back) against a plain map that models the expected contents.
TEST(KVStoreTest, MatchesAModelUnderRandomTransactions) {
  ManualClock clock;
  auto s = OpenStore(&clock);
  struct Want {
    std::string value;
    int64_t expires_at;  // seconds, 0 = never
  };
  std::map<std::string, Want> model;
  std::mt19937 rng(42);
  auto now_sec = [&] { return clock.ms.load() / 1000; };
  for (int round = 0; round < 300; ++round) {
    // What this transaction would change, the last write to a key winning; nullopt marks a delete.
    // It reaches the model only on commit.
    std::map<std::string, std::optional<Want>> pending;
    bool fail = rng() % 4 == 0;
    auto st = s->Update([&](KVTxn& t) -> Status {
      int ops = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < ops; ++i) {
        std::string key = "k" + std::to_string(rng() % 40);
        switch (rng() % 3) {
          case 0:
            (void)t.Set(key, "v" + std::to_string(round));
            pending[key] = Want{"v" + std::to_string(round), 0};
            break;
          case 1: {
            int ttl = 1 + static_cast<int>(rng() % 5);
            (void)t.SetWithTTL(key, "t" + std::to_string(round), seconds(ttl));
            // The clock stands still during the transaction, so this is the same expiry the store
            // works out.
            pending[key] = Want{"t" + std::to_string(round), now_sec() + ttl};
            break;
          }
          default:
            (void)t.Delete(key);
            pending[key] = std::nullopt;
        }
      }
      return fail ? Status(Fail("rolled back")) : Ok();
    });
    ASSERT_EQ(st.has_value(), !fail);
    if (!fail) {
      for (auto& [k, w] : pending) {
        if (w) {
          model[k] = *w;
        } else {
          model.erase(k);
        }
      }
    }
    // Steps of 0 to 1,499 ms against ttls of 1 to 5 s let entries run out over several rounds, not
    // all at once.
    clock.Advance(milliseconds(rng() % 1500));
    // Compare everything visible, in order.
    std::vector<std::pair<std::string, std::string>> want, got;
    for (const auto& [k, w] : model) {
      // The model keeps expired entries and hides them here, with the store's rule that the expiry
      // second is already too late.
      if (w.expires_at == 0 || w.expires_at > now_sec()) want.emplace_back(k, w.value);
    }
    ASSERT_TRUE(s->View([&](KVTxn& t) {
      auto it = t.NewIterator();
      for (it.Rewind(); it.Valid(); it.Next()) {
        got.emplace_back(std::string(it.Key()), std::string(*it.Value()));
        if (t.Get(it.Key()).value_or("?") != got.back().second) return Status(Fail("get"));
      }
      return Ok();
    }));
    // Both sides are lists in key order, so this checks the iteration order as well as the
    // contents.
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// A second Close succeeds as well. Reading afterwards must give an error other than "not found",
// or a caller would take a closed store for an absent key.
TEST(KVStoreTest, ClosedStoreRefusesWork) {
  auto s = OpenStore();
  ASSERT_TRUE(s->Update([](KVTxn& t) { return t.Set("a", "1"); }));
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_FALSE(s->Update([](KVTxn& t) { return t.Set("a", "1"); }).has_value());
  auto got = GetKey(*s, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(IsKeyNotFound(got.error()));
}

}  // namespace
}  // namespace mv::base
