// The event bus of one running configuration.
//
// Components that notice something (an alert was notified, a pipeline was
// added or removed) emit an event; components that react subscribe by event
// type and subscriber name, without the two knowing each other. Delivery is
// synchronous and serialised: every subscriber of the event's type handles it
// on the emitting thread, one thread delivers at a time (others wait in
// `Emit`), and each subscriber has returned before `Emit` does. A subscriber
// may call back into the bus from its callback: an event it emits is
// delivered there and then, on the same thread, before the outer delivery
// goes on; what it subscribes or unsubscribes counts from the next subscriber
// on. Subscribers must return promptly.
//
// Thread-safety: every operation may be called from any thread. Once
// `Unsubscribe` returned (outside a callback), the bus no longer calls the
// subscriber.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "internal/types/interfaces.h"

namespace mv::event {

using records::EventType;
using types::EventData;
using types::EventManager;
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
  bool Delivering() const { return deliverer_.load() == std::this_thread::get_id(); }
  void Deliver(const EventData& event);

  // Held by the thread that delivers, for the whole delivery.
  std::mutex deliver_mu_;
  // The thread that holds `deliver_mu_`, so that a callback's own calls into
  // the bus do not wait for themselves.
  std::atomic<std::thread::id> deliverer_{};
  // Guards the subscriber table only; never held while a subscriber runs.
  std::mutex mu_;
  // An inner map is made on the first subscription to its type and never
  // removed.
  std::unordered_map<EventType, std::map<std::string, Subscriber*>> subscribers_;
};

}  // namespace mv::event
