// The event bus of one running configuration.
//
// Components that notice something (an alert was notified, a pipeline was
// added or removed) emit an event; components that react subscribe by event
// type and subscriber name, without the two knowing each other. Delivery is
// synchronous and serialised: `Emit` holds the bus lock while every
// subscriber of the event's type handles it on the emitting thread, so at
// most one event is delivered at any time and each subscriber has returned
// before `Emit` does. Subscribers must return promptly and must not call back
// into the same bus.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "internal/types/interfaces.h"

namespace mv::event {

using types::EventData;
using types::EventManager;
using types::EventType;
using types::Subscriber;

// The bus. It owns neither subscribers nor payloads: a subscriber must stay
// alive while it is subscribed (in practice, as long as the bus).
class Manager : public EventManager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Emit(const EventData& event) override;
  // Refuses a second subscriber of the same name for the same type with
  // "subscriber with name %s already subscribed to event %s", keeping the first.
  base::Status Subscribe(const EventType& type, Subscriber* subscriber) override;
  // Removing a name that is not subscribed is no error.
  void Unsubscribe(const EventType& type, Subscriber* subscriber) override;

 private:
  std::mutex mu_;
  // An inner map is made on the first subscription to its type and never
  // removed.
  std::unordered_map<EventType, std::map<std::string, Subscriber*>> subscribers_;
};

}  // namespace mv::event
