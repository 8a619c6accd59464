// A thread-safe key/value map whose items expire.
//
// Each item carries an expiry time; a sweep, scheduled on the shared timer
// service, takes out what has expired at a fixed interval and hands each
// evicted item to an optional callback, which runs after the map lock has
// been released (so it may call back into the cache). An item is evicted on
// the first sweep after its expiry, so it may outlive its lifetime by up to
// one sweep period; until then `Get` still returns it.
//
// Used for short-lived state keyed by a name: observation attributes, alert
// suppression, threshold and trace state. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"

namespace mv::cache {

template <typename V>
struct Item {
  base::SysTime Added;      // when the item was stored
  base::SteadyTime Expire;  // the first sweep after this evicts it
  V Data;
};

// How most users hold a cache.
template <typename K, typename V>
class Cache {
 public:
  virtual ~Cache() = default;
  // Removes the item and hands it back; no callback is made.
  virtual std::optional<Item<V>> Delete(const K& key) = 0;
  // The item's data, expired-but-unswept ones included; the expiry is not renewed.
  virtual std::optional<V> Get(const K& key) const = 0;
  virtual void Put(const K& key, V value) = 0;
  // Replaces any item of the key; the replaced item goes to no callback.
  virtual void PutWithExpire(const K& key, V value, std::chrono::nanoseconds lifetime) = 0;
  // Items held, expired-but-unswept ones included.
  virtual size_t Size() const = 0;
  // Ends the sweeps and evicts every item, calling the callback for each,
  // before it returns. Later calls do nothing. Always succeeds.
  virtual base::Status Stop() = 0;
};

template <typename K, typename V>
class ExpiringCache : public Cache<K, V> {
 public:
  using EvictFn = std::function<void(const K& key, const Item<V>& item)>;

  struct Options {
    // Where sweeps run; the service's clock is the cache's clock. It must
    // outlive the cache.
    base::TimerService* timers = nullptr;
  };

  // Refuses a sweep period that is not positive.
  static base::Result<std::unique_ptr<ExpiringCache>> New(std::chrono::nanoseconds expire,
                                                          std::chrono::nanoseconds gc_interval,
                                                          EvictFn on_evicted = nullptr,
                                                          Options options = {}) {
    if (gc_interval <= std::chrono::nanoseconds::zero()) {
      return base::Fail("cache sweep interval must be positive");
    }
    base::TimerService& timers =
        options.timers != nullptr ? *options.timers : base::TimerService::Default();
    std::unique_ptr<ExpiringCache> c(
        new ExpiringCache(expire, gc_interval, std::move(on_evicted), timers));
    // Eviction callbacks are the owner's code and may wait (an alert flush, a store write), so a
    // cache that has one sweeps on the blocking lane, away from the roll-ups and windows.
    const base::TimerWork work =
        c->on_evicted_ ? base::TimerWork::kMayBlock : base::TimerWork::kShort;
    c->sweep_ = timers.SchedulePeriodic(
        gc_interval, [raw = c.get()] { raw->Sweep(); }, work);
    return c;
  }

  ~ExpiringCache() override {
    // Ends the schedule first, waiting for a sweep in progress, so that no
    // sweep runs on a half-destroyed cache. No callbacks are made here.
    sweep_.Cancel();
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  std::optional<Item<V>> Delete(const K& key) override {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    Item<V> out = std::move(it->second);
    items_.erase(it);
    return out;
  }

  std::optional<V> Get(const K& key) const override {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second.Data;
  }

  void Put(const K& key, V value) override { PutWithExpire(key, std::move(value), expire_); }

  // The item's data, renewed as a `Put` of the data it holds would renew it (a fresh `Added` and
  // an expiry of now + the default lifetime), in one look-up under one lock; none when absent.
  std::optional<V> Renew(const K& key) {
    const base::SysTime added = clock_.Now();
    const base::SteadyTime expire = clock_.SteadyNow() + expire_;
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    it->second.Added = added;
    it->second.Expire = expire;
    return it->second.Data;
  }

  void PutWithExpire(const K& key, V value, std::chrono::nanoseconds lifetime) override {
    Item<V> item{clock_.Now(), clock_.SteadyNow() + lifetime, std::move(value)};
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, std::move(item));
  }

  // Stores fn(current data, or nullptr when absent). An existing item keeps
  // its `Added` and gets a new expiry of now + the default lifetime. `fn` runs
  // under the exclusive lock and must not call into this cache.
  template <typename Fn>
  void UpsertWithFn(const K& key, Fn&& fn) {
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    base::SteadyTime expire = clock_.SteadyNow() + expire_;
    if (it == items_.end()) {
      V data = fn(static_cast<const V*>(nullptr));
      items_.emplace(key, Item<V>{clock_.Now(), expire, std::move(data)});
      return;
    }
    V data = fn(static_cast<const V*>(&it->second.Data));
    it->second.Data = std::move(data);
    it->second.Expire = expire;
  }

  size_t Size() const override {
    std::shared_lock lock(mu_);
    return items_.size();
  }

  base::Status Stop() override {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stopped_) return base::Ok();
      stopped_ = true;
    }
    sweep_.Cancel();
    std::vector<std::pair<K, Item<V>>> batch;
    {
      std::unique_lock lock(mu_);
      batch.reserve(items_.size());
      for (auto& [k, item] : items_) batch.emplace_back(k, std::move(item));
      items_.clear();
    }
    Evict(batch);
    return base::Ok();
  }

 private:
  ExpiringCache(std::chrono::nanoseconds expire, std::chrono::nanoseconds gc_interval,
                EvictFn on_evicted, base::TimerService& timers)
      : expire_(expire),
        gc_interval_(gc_interval),
        on_evicted_(std::move(on_evicted)),
        clock_(timers.clock()) {}

  void Sweep() {
    base::SteadyTime now = clock_.SteadyNow();
    std::vector<std::pair<K, Item<V>>> batch;
    {
      std::unique_lock lock(mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.Expire < now) {
          batch.emplace_back(it->first, std::move(it->second));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    Evict(batch);
  }

  void Evict(const std::vector<std::pair<K, Item<V>>>& batch) {
    if (!on_evicted_) return;
    for (const auto& [k, item] : batch) on_evicted_(k, item);
  }

  const std::chrono::nanoseconds expire_;
  const std::chrono::nanoseconds gc_interval_;
  const EvictFn on_evicted_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<K, Item<V>> items_;

  std::mutex stop_mu_;
  bool stopped_ = false;
  // Last, so that it is destroyed (cancelled) before the map it sweeps.
  base::TimerHandle sweep_;
};

// Makes a cache and starts its sweeps; see `ExpiringCache::New`.
template <typename K, typename V>
base::Result<std::unique_ptr<ExpiringCache<K, V>>> NewCache(
    std::chrono::nanoseconds expire, std::chrono::nanoseconds gc_interval,
    typename ExpiringCache<K, V>::EvictFn on_evicted = nullptr,
    typename ExpiringCache<K, V>::Options options = {}) {
  return ExpiringCache<K, V>::New(expire, gc_interval, std::move(on_evicted), options);
}

}  // namespace mv::cache
