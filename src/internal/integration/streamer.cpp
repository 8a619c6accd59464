#include "internal/integration/streamer.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/retry/retry.h"
#include "pkg/span/span.h"

namespace mv::integration {

StreamerOption WithStreamerClock(base::Clock& clock) {
  return [&clock](Streamer& s) { s.clock_ = &clock; };
}

StreamerOption WithStreamerTimerService(base::TimerService& timers) {
  return [&timers](Streamer& s) { s.timers_ = &timers; };
}

StreamerOption WithStopDrain(std::chrono::nanoseconds limit) {
  return [limit](Streamer& s) { s.stop_drain_ = std::max(limit, std::chrono::nanoseconds(0)); };
}

StreamerOption WithStreamerHealthRegistry(health::Registry& registry) {
  return [&registry](Streamer& s) { s.health_registry_ = &registry; };
}

namespace {

std::shared_ptr<metrics::Counter> BuildCount(const std::string& what, metrics::RateType rate,
                                             base::TimerService* timers) {
  metrics::CounterBuilder b = metrics::BuildCounter({what, "count"});
  if (rate != metrics::kNoRate) b.WithRate(rate);
  if (timers != nullptr) b.WithTimerService(*timers);
  return b.Build();
}

}  // namespace

Streamer::Streamer(const std::string& name, size_t capacity, int parallelization,
                   const std::vector<StreamerOption>& options)
    : name_(name + "-Streamer"),
      parallelization_(std::max(parallelization, 1)),
      clock_(&base::RealClock()),
      health_registry_(&health::DefaultRegistry()),
      ring_(std::max<size_t>(capacity, 1)),
      last_err_("<nil>") {
  for (const auto& opt : options) opt(*this);
  err_count_ = BuildCount("error", metrics::kNoRate, timers_);
  success_count_ = BuildCount("success", metrics::kNoRate, timers_);
  recent_err_count_ = BuildCount("error", metrics::kOneMinute, timers_);
  recent_success_count_ = BuildCount("success", metrics::kOneMinute, timers_);
  dropped_count_ = BuildCount("dropped", metrics::kNoRate, timers_);
}

Streamer::~Streamer() { (void)Stop(); }

base::Status Streamer::Start() {
  std::lock_guard life(life_mu_);
  int expected = kBuilt;
  if (!state_.compare_exchange_strong(expected, kRunning)) return base::Ok();
  workers_.reserve(static_cast<size_t>(parallelization_));
  for (int i = 0; i < parallelization_; ++i) {
    workers_.emplace_back("streamer", [this, i] { Run(i); });
  }
  health_ = health_registry_->Hold(name_, [this] { return Health(); });
  log::Debug("%s started", name_);
  return base::Ok();
}

void Streamer::Push(Item item) {
  std::unique_lock lock(mu_);
  while (count_ == ring_.size() && !stopping_) {
    ++waiting_producers_;
    space_cv_.wait(lock);
    --waiting_producers_;
  }
  if (stopping_) {
    lock.unlock();
    dropped_count_->Add(1);
    log::Debug("%s is stopped, dropping pushed item", name_);
    return;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(item);
  ++count_;
  const bool wake = idle_workers_ > 0;
  lock.unlock();
  if (wake) items_cv_.notify_one();
}

void Streamer::Run(int index) {
  log::Debug("%s worker %d started", name_, index);
  // One context for every item of this worker; it ends with the worker, never under an item.
  base::ContextAndCancel cc = base::WithCancel(base::Background(*clock_));
  // A lone worker takes up to kMaxTake items per visit to the queue: the order stays the same and
  // it is woken far less often. Several workers take one item each, so that one slow item never
  // holds back others that an idle worker could perform.
  const size_t max_take = parallelization_ == 1 ? kMaxTake : 1;
  std::vector<Item> taken;
  taken.reserve(max_take);
  for (;;) {
    size_t freed = 0;
    bool wake_producers = false;
    {
      std::unique_lock lock(mu_);
      while (count_ == 0 && !stopping_) {
        ++idle_workers_;
        if (drain_waiters_ > 0 && idle_workers_ == parallelization_) drained_cv_.notify_all();
        items_cv_.wait(lock);
        --idle_workers_;
      }
      if (stopping_) break;
      freed = std::min(count_, max_take);
      for (size_t i = 0; i < freed; ++i) {
        Item& slot = ring_[head_];
        taken.push_back(std::move(slot));
        slot.Data.reset();
        slot.Do = nullptr;
        head_ = (head_ + 1) % ring_.size();
      }
      count_ -= freed;
      wake_producers = waiting_producers_ > 0;
    }
    if (wake_producers) {
      if (freed == 1) {
        space_cv_.notify_one();
      } else {
        space_cv_.notify_all();
      }
    }
    int64_t succeeded = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
      // A stop between two items of one take discards the rest, as it does the queue's.
      if (i > 0 && stop_requested_.load(std::memory_order_relaxed)) {
        dropped_count_->Add(static_cast<double>(taken.size() - i));
        break;
      }
      if (Perform(cc.ctx, taken[i])) ++succeeded;
    }
    taken.clear();
    // Successes of one take are counted together: fewer shared counter updates per item.
    if (succeeded > 0) {
      success_count_->Add(static_cast<double>(succeeded));
      recent_success_count_->Add(static_cast<double>(succeeded));
    }
  }
  cc.cancel();
  log::Debug("%s worker %d stopped", name_, index);
}

bool Streamer::Perform(const base::ContextPtr& ctx, Item& item) {
  const bool trace = log::TraceOn();
  base::SysTime start;
  if (trace) start = base::RealClock().Now();
  base::Status st;
  if (!item.Do) {
    st = base::Fail("work item has no operation");
  } else if (item.RetryInterval <= std::chrono::nanoseconds::zero()) {
    st = item.Do(ctx, item.Data);
  } else {
    st = retry::DoWithExpBackoffC(
        ctx, [&] { return item.Do(ctx, item.Data); }, item.RetryInterval, item.TimeoutLimit);
  }
  if (trace) span::TrackWithError(ctx, base::Sprintf("%s.stream()", name_), start, &st);
  if (st) {
    item.Holds.Done();
    return true;
  }
  // Given up because of the stop: not delivered, to be read again.
  if (!stop_requested_.load(std::memory_order_relaxed)) item.Holds.Done();
  KeepFailure(st.error());
  return false;
}

void Streamer::KeepFailure(const base::Error& err) {
  log::Error("Streaming failure: %v", err);
  {
    // Set before the counts, so that whoever sees a failure counted also sees its error.
    std::lock_guard lock(err_mu_);
    last_err_ = err.message();
  }
  err_count_->Add(1);
  recent_err_count_->Add(1);
}

bool Streamer::Drain(std::chrono::nanoseconds limit) {
  if (state_.load() != kRunning) return Len() == 0;
  std::unique_lock lock(mu_);
  ++drain_waiters_;
  const bool drained = drained_cv_.wait_for(
      lock, limit, [&] { return stopping_ || (count_ == 0 && idle_workers_ == parallelization_); });
  --drain_waiters_;
  return drained && count_ == 0;
}

base::Status Streamer::Stop() {
  std::lock_guard life(life_mu_);
  // What was accepted gets its while to go out: a reload or a stop must not lose the last
  // batches the reporters and log buffers handed on just before.
  if (state_.load() == kRunning && stop_drain_ > std::chrono::nanoseconds::zero()) {
    (void)Drain(stop_drain_);
  }
  const int was = state_.exchange(kStopped);
  if (was == kStopped) return base::Ok();
  if (was == kRunning) log::Debug("%s stopping", name_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_relaxed);
  }
  // Workers finish the item in hand and leave; blocked producers give up at once.
  items_cv_.notify_all();
  space_cv_.notify_all();
  drained_cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  size_t discarded = 0;
  {
    std::lock_guard lock(mu_);
    discarded = count_;
    for (auto& slot : ring_) slot = Item{};
    head_ = count_ = 0;
  }
  if (discarded > 0) {
    dropped_count_->Add(static_cast<double>(discarded));
    if (was == kRunning) {
      log::Warn("%s dropped %d items still queued at stop", name_, discarded);
    } else {
      log::Debug("%s discarded %d queued items", name_, discarded);
    }
  }
  if (was == kRunning) {
    // Only this streamer's entry: a stop that outlived its bound must not withdraw the entry of
    // the next instance's streamer of the same name.
    health_.Reset();
    log::Debug("%s stopped", name_);
  }
  return base::Ok();
}

std::shared_ptr<health::Health> Streamer::Health() const {
  auto h = std::make_shared<health::Health>();
  const double recent_err = recent_err_count_->Get();
  const double recent_ok = recent_success_count_->Get();
  const double total = recent_err + recent_ok;
  const double share = total > 0 ? recent_err / total : 0;
  h->Status = std::string(share > kMaxErrorShare ? health::kStatusNOK : health::kStatusOK);
  auto& m = h->Metrics;
  m["running"] = state_.load() == kRunning;
  m["component"] = std::string("streamer");
  m["parallelization"] = static_cast<double>(parallelization_);
  {
    std::lock_guard lock(err_mu_);
    m["last_error"] = last_err_;
  }
  m[err_count_->Label()] = err_count_->Get();
  m[success_count_->Label()] = success_count_->Get();
  m[recent_err_count_->Label()] = recent_err;
  m[recent_success_count_->Label()] = recent_ok;
  m[dropped_count_->Label()] = dropped_count_->Get();
  return h;
}

size_t Streamer::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::unique_ptr<Streamer> NewStreamer(const std::string& name, size_t capacity, int parallelization,
                                      const std::vector<StreamerOption>& options) {
  return std::make_unique<Streamer>(name, capacity, parallelization, options);
}

}  // namespace mv::integration
