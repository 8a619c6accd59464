#include "internal/event/event.h"

#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace mv::event {
namespace {

// The payload's default text form where its kind is known; the kind's name
// otherwise. Built only when tracing is on.
std::string PayloadText(const std::any& payload) {
  if (!payload.has_value()) return "<nil>";
  if (const auto* s = std::any_cast<std::string>(&payload)) return *s;
  if (const auto* d = std::any_cast<records::PipelineDef>(&payload)) return d->String();
  return payload.type().name();
}

}  // namespace

void Manager::Emit(const EventData& event) {
  if (Delivering()) {
    Deliver(event);
    return;
  }
  std::lock_guard<std::mutex> deliver(deliver_mu_);
  deliverer_.store(std::this_thread::get_id());
  struct Release {
    std::atomic<std::thread::id>& deliverer;
    ~Release() { deliverer.store(std::thread::id()); }
  } release{deliverer_};
  Deliver(event);
}

void Manager::Deliver(const EventData& event) {
  // A copy, so that subscribers may change the table while they run.
  std::vector<std::pair<std::string, Subscriber*>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subscribers_.find(event.Type);
    if (it == subscribers_.end()) return;
    targets.assign(it->second.begin(), it->second.end());
  }
  mv::log::Trace("%s is about to be emitted", event.Type);
  for (const auto& [name, subscriber] : targets) {
    {
      // One that an earlier subscriber removed is no longer called.
      std::lock_guard<std::mutex> lock(mu_);
      const auto& now = subscribers_.find(event.Type)->second;  // inner maps stay
      auto at = now.find(name);
      if (at == now.end() || at->second != subscriber) continue;
    }
    if (mv::log::TraceOn()) {
      mv::log::Trace("Invoking subscriber %s for event %s with payload %v", name, event.Type,
                     PayloadText(event.Payload));
    }
    subscriber->ProcessEvent(event);
    mv::log::Trace("Finished subscriber %s for event %s", name, event.Type);
  }
}

base::Status Manager::Subscribe(const EventType& type, Subscriber* subscriber) {
  if (subscriber == nullptr) return base::Fail("subscriber must not be null");
  std::string name = subscriber->Name();
  std::lock_guard<std::mutex> lock(mu_);
  auto& inner = subscribers_[type];
  if (inner.contains(name)) {
    return base::Fail("subscriber with name " + name + " already subscribed to event " + type);
  }
  inner.emplace(name, subscriber);
  mv::log::Trace("%s subscribed to %s", name, type);
  return base::Ok();
}

void Manager::Unsubscribe(const EventType& type, Subscriber* subscriber) {
  if (subscriber == nullptr) return;
  std::string name = subscriber->Name();
  // Outside a callback, waits for a delivery in progress, which may still be
  // about to call this subscriber.
  std::unique_lock<std::mutex> deliver(deliver_mu_, std::defer_lock);
  if (!Delivering()) deliver.lock();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(type);
  if (it == subscribers_.end()) return;
  mv::log::Trace("%s unsubscribed from %s", name, type);
  it->second.erase(name);
}

}  // namespace mv::event
