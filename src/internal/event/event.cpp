#include "internal/event/event.h"

#include "internal/event/log_seam.h"

namespace mv::event {

void Manager::Emit(const EventData& event) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(event.Type);
  if (it == subscribers_.end()) return;
  internal::Tracef([&] { return event.Type + " is about to be emitted"; });
  for (const auto& [name, subscriber] : it->second) {
    internal::Tracef([&] {
      return "Invoking subscriber " + name + " for event " + event.Type + " with payload " +
             internal::PayloadText(event.Payload);
    });
    subscriber->ProcessEvent(event);
    internal::Tracef([&] { return "Finished subscriber " + name + " for event " + event.Type; });
  }
}

base::Status Manager::Subscribe(const EventType& type, Subscriber* subscriber) {
  std::string name = subscriber->Name();
  std::lock_guard<std::mutex> lock(mu_);
  auto& inner = subscribers_[type];
  if (inner.contains(name)) {
    return base::Fail("subscriber with name " + name + " already subscribed to event " + type);
  }
  inner.emplace(name, subscriber);
  internal::Tracef([&] { return name + " subscribed to " + type; });
  return base::Ok();
}

void Manager::Unsubscribe(const EventType& type, Subscriber* subscriber) {
  std::string name = subscriber->Name();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subscribers_.find(type);
  if (it == subscribers_.end()) return;
  internal::Tracef([&] { return name + " unsubscribed from " + type; });
  it->second.erase(name);
}

}  // namespace mv::event
