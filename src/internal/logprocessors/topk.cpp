#include "internal/logprocessors/topk.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/task/select.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

TopKProcessor::TopKProcessor(const std::string& name, ptypes::TopKDef def,
                             std::shared_ptr<types::Pusher> pusher, TopKOptions options)
    : name_(name + "-topk"),
      def_(std::move(def)),
      pusher_(std::move(pusher)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      separator_(def_.Separator.empty() ? "," : def_.Separator) {
  if (def_.Pattern != nullptr) {
    for (const auto& [index, group_name] : def_.Pattern->CapturingGroupNames()) {
      if (!group_name.empty()) named_groups_.push_back(index);
    }
    std::sort(named_groups_.begin(), named_groups_.end());
  }
}

TopKProcessor::~TopKProcessor() { Stop(); }

ptypes::LogProcessResult TopKProcessor::Process(const ilog::LogPtr& log) {
  if (def_.Pattern == nullptr) return ptypes::StopResult;
  thread_local std::vector<re2::StringPiece> subs;
  subs.assign(static_cast<size_t>(def_.Pattern->NumberOfCapturingGroups()) + 1, re2::StringPiece());
  std::string_view raw = log->Raw();
  if (!def_.Pattern->Match(raw, 0, raw.size(), re2::RE2::UNANCHORED, subs.data(),
                           static_cast<int>(subs.size()))) {
    return ptypes::StopResult;
  }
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
  ++store_[std::move(key)];
  return ptypes::ContinueResult;
}

void TopKProcessor::Start(ptypes::LogPipeHead&) {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOn()) return;
  // Made here, not on the thread, so that the first tick is due one interval after Start.
  ticker_ = std::make_unique<base::Ticker>(def_.Interval, *clock_);
  health::Register(name_, SimpleHealth("top_k_processor", running_));
  thread_ = base::NamedThread("topk-report", [this] { Run(); });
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
    ticks_handled_.fetch_add(1);
  }
}

void TopKProcessor::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return;
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  ticker_->Stop();
  log::Debug("%s is draining any remaining items before stopping", name_);
  Report();
  health::UnRegister(name_);
  log::Debug("%s stopped", name_);
}

void TopKProcessor::Report() {
  std::vector<TopRecord> candidates;
  {
    std::lock_guard lock(mu_);
    log::Trace("Top K processor is going to report. store has these: %v", store_);
    for (auto& [key, count] : store_) {
      if (count > def_.LowerLimit) candidates.push_back(TopRecord{key, count});
    }
    store_ = {};
  }
  if (candidates.empty()) {
    log::Trace("%s didn't find any candidate records in last period", name_);
    return;
  }
  const size_t k = def_.K > 0 ? static_cast<size_t>(def_.K) : 0;
  const size_t keep = std::min(k, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(),
                    [](const TopRecord& a, const TopRecord& b) { return a.Count > b.Count; });
  candidates.resize(keep);
  if (candidates.empty()) return;

  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  auto group = std::make_shared<types::ObservationGroup>();
  group->Attributes = def_.Attributes;
  group->Observations.reserve(candidates.size());
  for (const auto& rec : candidates) {
    auto obs = std::make_shared<types::Observation>();
    obs->Timestamp = now;
    obs->StringValue = base::Sprintf("%s=%d", rec.Key, rec.Count);
    log::Trace("Top K log to be pushed soon: %s", *obs->StringValue);
    group->Observations.push_back(std::move(obs));
  }
  types::Observations batch;
  batch.Groups.push_back(std::move(group));
  base::Status st =
      pusher_ != nullptr ? pusher_->BatchPush(batch) : base::Status(base::Fail("no pusher is set"));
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
