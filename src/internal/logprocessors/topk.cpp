/*
 * Turns matching log lines into counts per key and pushes the heaviest keys whenever a ticker
 * fires. Process builds a key and counts it in store_; once that is full, CountUnheld weighs the
 * key in sketch_ against the lightest held key, found through the heap lightest_. Run calls Report
 * on each tick, and Stop calls it a last time after joining that thread. The three containers
 * describe the same interval, so Report clears them together under mu_.
 */
#include "internal/logprocessors/topk.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/task/select.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

namespace {

// The interval sketch of the keys not held: 5437 x 5 counters (about 212 KiB).
constexpr double kTopKSketchEpsilon = 0.0005;
constexpr double kTopKSketchDelta = 0.01;

}  // namespace

// The initializers read def_ because def is moved from. A K of 5 with max_keys 2 gives a bound of
// 5, and a negative K counts as 0. The bound is at least 1, so CountUnheld can rely on a held key
// being there.
TopKProcessor::TopKProcessor(const std::string& name, ptypes::TopKDef def,
                             std::shared_ptr<types::Pusher> pusher, TopKOptions options)
    : name_(name + "-topk"),
      def_(std::move(def)),
      pusher_(std::move(pusher)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      separator_(def_.Separator.empty() ? "," : def_.Separator),
      max_keys_(std::max((options.max_keys > 0 ? options.max_keys : kDefaultTopKMaxKeys),
                         static_cast<size_t>(std::max(def_.K, 0)))) {
  if (def_.Pattern != nullptr) {
    for (const auto& [index, group_name] : def_.Pattern->CapturingGroupNames()) {
      if (!group_name.empty()) named_groups_.push_back(index);
    }
    std::sort(named_groups_.begin(), named_groups_.end());
  }
}

TopKProcessor::~TopKProcessor() { (void)Stop(); }

ptypes::LogProcessResult TopKProcessor::Process(const ilog::LogPtr& log) {
  if (def_.Pattern == nullptr) return ptypes::StopResult;
  thread_local std::vector<re2::StringPiece> subs;
  // Slot 0 is the whole match, so a group's index is its slot. The pieces point into this line's
  // text, so each call must refill the reused vector.
  subs.assign(static_cast<size_t>(def_.Pattern->NumberOfCapturingGroups()) + 1, re2::StringPiece());
  std::string_view raw = log->Raw();
  if (!def_.Pattern->Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, subs.data(),
                           static_cast<int>(subs.size()))) {
    return ptypes::StopResult;
  }
  // The separator is added even for an empty group, which keeps positions apart: "alice" with no
  // code gives "alice,". With no named group, all matches share the empty key.
  std::string key;
  bool first = true;
  for (int index : named_groups_) {
    if (!first) key += separator_;
    first = false;
    // A group that took part in no match reads as empty.
    const re2::StringPiece& sub = subs[static_cast<size_t>(index)];
    if (sub.data() != nullptr) key.append(sub.data(), sub.size());
  }
  std::lock_guard lock(mu_);
  if (auto it = store_.find(key); it != store_.end()) {
    ++it->second.count;
  } else if (store_.size() < max_keys_) {
    // The base is 0 because the sketch has counted nothing until store_ is full, and Report resets
    // both at once.
    store_.emplace(std::move(key), Held{1, 0});
  } else {
    CountUnheld(std::move(key));
  }
  return ptypes::ContinueResult;
}

// Counts the line in the sketch first, then compares; a tie keeps the held key. With a held at 3
// and b at 1, the first c is estimated at 1 and stays out, the second at 2 and replaces b.
void TopKProcessor::CountUnheld(std::string key) {
  if (sketch_ == nullptr) {
    // Fixed, valid sizes: this does not fail.
    sketch_ = std::move(*bloomfilter::NewCountMinSketch(kTopKSketchEpsilon, kTopKSketchDelta));
  }
  if (lightest_.empty()) {
    lightest_.reserve(store_.size() + 1);
    // The entries point into store_. An unordered_map keeps element addresses through inserts and
    // rehashes, so only erasing a key invalidates its pointer.
    for (Entry& e : store_) lightest_.push_back(Light{e.second.count, &e});
    std::make_heap(lightest_.begin(), lightest_.end(), LighterOnTop);
    if (!warned_full_) {
      warned_full_ = true;
      log::Warn(
          "%s: more than %d distinct keys in one interval; lighter keys are counted "
          "approximately from now on",
          name_, max_keys_);
    }
  }
  sketch_->Add(key);
  const int64_t estimate = static_cast<int64_t>(sketch_->Count(key));
  Entry& light = Lightest();
  if (estimate <= light.second.count) return;
  // The lightest held key makes room; the sketch takes what it has not seen of it.
  for (int64_t n = light.second.count - light.second.base; n > 0; --n) sketch_->Add(light.first);
  std::pop_heap(lightest_.begin(), lightest_.end(), LighterOnTop);
  lightest_.pop_back();
  // Erased through an iterator because light.first lives inside the element being destroyed; light
  // must not be used afterwards.
  store_.erase(store_.find(light.first));
  // The base starts equal to the count, as the sketch already holds those lines; only later ones
  // are added if this key is pushed out.
  auto [it, inserted] = store_.emplace(std::move(key), Held{estimate, estimate});
  lightest_.push_back(Light{estimate, &*it});
  std::push_heap(lightest_.begin(), lightest_.end(), LighterOnTop);
  evicted_.fetch_add(1);
}

// A recorded count is never above the real one, so once the top's record is current no other key
// can be lighter. With records a=1 and b=2 and a really at 5, a is placed again at 5 and b is
// returned.
TopKProcessor::Entry& TopKProcessor::Lightest() {
  // Each refresh stands for at least one line counted since the entry was placed, so the work
  // stays proportional to the lines.
  while (lightest_.front().count != lightest_.front().entry->second.count) {
    std::pop_heap(lightest_.begin(), lightest_.end(), LighterOnTop);
    lightest_.back().count = lightest_.back().entry->second.count;
    std::push_heap(lightest_.begin(), lightest_.end(), LighterOnTop);
  }
  return *lightest_.front().entry;
}

size_t TopKProcessor::HeldKeys() const {
  std::lock_guard lock(mu_);
  return store_.size();
}

base::Status TopKProcessor::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOn()) return base::Ok();
  // Made here, not on the thread, so that the first tick is due one interval after Start.
  ticker_ = std::make_unique<base::Ticker>(def_.Interval, *clock_);
  health_ = head.Services().health().Hold(
      name_, [this, simple = SimpleHealth("top_k_processor", running_)] {
        auto h = simple();
        h->Metrics["evicted_key_count"] = static_cast<double>(evicted_.load());
        return h;
      });
  thread_ = base::NamedThread("topk-report", [this] { Run(); });
  return base::Ok();
}

void TopKProcessor::Run() {
  log::Debug("%s started running with interval: %v", name_, def_.Interval);
  std::optional<base::SysTime> tick;
  std::optional<bool> stop;
  base::Select sel;
  const int kTick = sel.Recv(ticker_->C(), &tick);
  sel.Recv(stop_, &stop);
  while (sel.Wait() == kTick) {
    Report();
    // Raised after Report returns, so whoever sees the tick counted knows that its push has
    // finished, failed or not.
    ticks_handled_.fetch_add(1);
  }
}

base::Status TopKProcessor::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return base::Ok();
  stop_.Close();
  // The join comes before the last Report so that the two threads never report at once, and before
  // the ticker stops because Run receives from its channel.
  if (thread_.joinable()) thread_.join();
  ticker_->Stop();
  log::Debug("%s is draining any remaining items before stopping", name_);
  Report();
  health_.Reset();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

void TopKProcessor::Report() {
  std::vector<TopRecord> candidates;
  {
    std::lock_guard lock(mu_);
    if (log::TraceOn()) {
      std::unordered_map<std::string, int64_t> counts;
      for (const auto& [key, held] : store_) counts.emplace(key, held.count);
      log::Trace("Top K processor is going to report. store has these: %v", counts);
    }
    for (auto& [key, held] : store_) {
      if (held.count > def_.LowerLimit) candidates.push_back(TopRecord{key, held.count});
    }
    // The heap points into store_, so both are emptied under one lock. A sketch carried over would
    // inflate the next interval's estimates.
    lightest_.clear();
    store_ = {};
    if (sketch_ != nullptr) sketch_->Reset();
  }
  if (candidates.empty()) {
    log::Trace("%s didn't find any candidate records in last period", name_);
    return;
  }
  const size_t k = def_.K > 0 ? static_cast<size_t>(def_.K) : 0;
  const size_t keep = std::min(k, candidates.size());
  // Only the first `keep` places are ordered, and keys with equal counts come in no set order.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(),
                    [](const TopRecord& a, const TopRecord& b) { return a.Count > b.Count; });
  candidates.resize(keep);
  if (candidates.empty()) return;

  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = def_.Attributes;
  group->Observations.reserve(candidates.size());
  for (const auto& rec : candidates) {
    auto obs = std::make_shared<records::Observation>();
    obs->Timestamp = now;
    obs->StringValue = base::Sprintf("%s=%d", rec.Key, rec.Count);
    log::Trace("Top K log to be pushed soon: %s", *obs->StringValue);
    group->Observations.push_back(std::move(obs));
  }
  records::Observations batch;
  batch.Groups.push_back(std::move(group));
  base::Status st =
      pusher_ != nullptr ? pusher_->BatchPush(batch) : base::Status(base::Fail("no pusher is set"));
  // The counts were cleared before the push, so a failed report is lost and not retried.
  if (!st) {
    log::Error("failed to push top k items. err: %v", st.error());
    return;
  }
  log::Trace("successfully pushed top k items");
}

std::shared_ptr<TopKProcessor> NewTopKProcessor(const std::string& name, ptypes::TopKDef def,
                                                std::shared_ptr<types::Pusher> pusher,
                                                TopKOptions options) {
  return std::make_shared<TopKProcessor>(name, std::move(def), std::move(pusher), options);
}

}  // namespace mv::logprocessors
