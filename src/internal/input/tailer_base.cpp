/*
 * Runs a kind's hooks in a fixed order around the running flag, the ingester and the health entry.
 * The flag changes before the hooks run, so they see the new state through `running()`.
 */
#include "internal/input/tailer_base.h"

#include <utility>

#include "pkg/log/log.h"

namespace mv::input {

TailerBase::TailerBase(TailerFrame frame)
    : name_(std::move(frame.name)),
      ing_(std::move(frame.ingester)),
      ingester_stop_(frame.ingester_stop),
      report_health_(frame.health) {}

TailerBase::~TailerBase() = default;

base::Status TailerBase::Start() {
  if (!running_.TurnOn()) return base::Ok();
  if (auto st = StartTasks(); !st) {
    // Nothing runs, so nothing is left for a later Stop to end.
    running_.TurnOff();
    return st;
  }
  // The function captures `this` and calls the virtual `Health`, so a kind's override is what gets
  // reported; the entry must be withdrawn before the tailer is destroyed.
  if (report_health_) health_ = registry_->Hold(name_, [this] { return Health(); });
  return base::Ok();
}

base::Status TailerBase::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  EndProducer();
  if (ingester_stop_ == IngesterStop::kAfterProducer) StopIngester();
  EndTasks();
  if (ingester_stop_ == IngesterStop::kAfterTasks) StopIngester();
  health_.Reset();
  Stopped();
  return base::Ok();
}

void TailerBase::StopIngester() {
  // A failure is only passed to the hook, so `Stop` still goes through its remaining steps.
  if (auto st = ing_->Stop(); !st) IngesterStopFailed(st.error());
}

void TailerBase::IngesterStopFailed(const base::Error& err) {
  log::Error("Failed stopping ingester: %v", err);
}

std::shared_ptr<health::Health> TailerBase::Health() const { return HealthView(); }

std::shared_ptr<health::Health> TailerBase::HealthView(std::string_view status) const {
  auto h = std::make_shared<health::Health>();
  h->Status = status;
  // In key order, each after the last: no search.
  h->Metrics.emplace_hint(h->Metrics.end(), "component", std::string("tailer"));
  h->Metrics.emplace_hint(h->Metrics.end(), "running", running());
  return h;
}

}  // namespace mv::input
