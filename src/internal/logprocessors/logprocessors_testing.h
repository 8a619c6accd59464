// Small fakes shared by the tests of this package: a pipe head that records what is handed back,
// a pusher that records batches, and a log maker. Test code only.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/delivery/delivery.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"

namespace mv::logprocessors::testing {

inline ilog::LogPtr MakeLog(std::string raw, ilog::FieldMap fields = {}) {
  auto log = std::make_shared<ilog::Log>();
  log->SourceID = "group";
  log->OriginalByteSize = static_cast<double>(raw.size());
  log->RawData = ilog::MakeBytes(std::move(raw));
  log->Fields = std::move(fields);
  return log;
}

inline records::Pattern Re(const std::string& pattern) {
  return std::make_shared<const re2::RE2>(pattern);
}

// Keeps every log handed back and lets a test wait for a number of them (the wait's time limit
// is only a safety net against a hung test). The steps started on it report to services of its
// own, which outlive them when the head is declared before them.
class FakeHead : public ptypes::LogPipeHead {
 public:
  const runtime::Services& Services() override { return *services_; }
  health::Registry& health() { return services_->health(); }
  exp::Endpoint& endpoint() { return services_->endpoint(); }
  void Add(ilog::LogPtr log) override {
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(log));
    cv_.notify_all();
  }
  void AddBatch(ptypes::LogBatch&& logs) override {
    std::lock_guard lock(mu_);
    for (auto& l : logs) logs_.push_back(std::move(l));
    logs.clear();
    ++batches_;
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(std::chrono::seconds(60)),
                        [&] { return logs_.size() >= n; });
  }
  std::vector<ilog::LogPtr> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ilog::LogPtr> logs_;
  int batches_ = 0;
  const runtime::ServicesPtr services_ = runtime::OwnServices();
};

// Records every batch; fails while `fail` is set.
class FakePusher : public types::Pusher {
 public:
  base::Status BatchPush(const records::Observations& batch) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_) return base::Fail("backend down");
    // As a pusher that queues the batch: it holds the lines' delivery tickets until it sent them.
    carried_.push_back(delivery::Carried());
    batches_.push_back(batch);
    cv_.notify_all();
    return {};
  }
  records::Features Features() const override { return {}; }

  void set_fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(std::chrono::seconds(60)),
                        [&] { return batches_.size() >= n; });
  }
  std::vector<records::Observations> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The batches taken so far were sent.
  void SendCarried() {
    std::lock_guard lock(mu_);
    for (auto& h : carried_) h.Done();
    carried_.clear();
  }

 private:
  std::vector<delivery::Holds> carried_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<records::Observations> batches_;
  int calls_ = 0;
  bool fail_ = false;
};

// The string values of a batch's observations in order ("<none>" for one without).
inline std::vector<std::string> Texts(const records::Observations& batch) {
  std::vector<std::string> out;
  for (const auto& g : batch.Groups) {
    for (const auto& o : g->Observations) out.push_back(o->StringValue.value_or("<none>"));
  }
  return out;
}

}  // namespace mv::logprocessors::testing
