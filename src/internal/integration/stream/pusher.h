// AsyncPusher: the common frame of the asynchronous stream pushers (Splunk, Sumo Logic, Datadog,
// Application Insights, New Relic, Scalyr, Wavefront, CloudWatch Logs, Elasticsearch).
//
// A kind derives from it, builds its client(s) in its constructor, hands them to `AddClient`, and
// ends its constructor with `Begin()`, which marks it running and starts its work queue. Its
// `SortBatch` walks the batch (see walk.h), gathers one payload list per path and queues one item
// per path with `Enqueue`, in the kind's path order; the queue's workers run the items' `Do` with
// the item's data. The frame gives every kind the same:
//   - `Name`: the display name, fixed at construction (URLs in it already redacted, see
//     `NameWithURL`); the work queue is named after it (the queue appends "-Streamer");
//   - `BatchPush`: after `Stop` it refuses every batch with "%s is not running so cannot process
//     BatchPush" (display name) and queues nothing; before, it calls `SortBatch`;
//   - `Stop`: the first call logs "%s is stopping" (debug), stops the queue (waits for the items
//     being performed, never sends what is still queued), calls `StopAfterQueue` (by default stops
//     every client given to `AddClient`), logs the stopped line (debug; "%s stopped" unless the
//     settings say otherwise) and returns the queue's error; later calls return nil, log nothing.
//
// Destruction: a kind's destructor must call `Stop()` first, so that no worker runs `Do` (which
// uses the kind's members) while those members are destroyed.
//
// Thread-safety: `BatchPush` may run on several threads at once (a pusher shared by workflows);
// the payload lists are local to each call and the queue takes items from any thread. `Stop` may
// be called from any thread, any number of times. `Do` runs on the queue's workers (two items of
// one pusher at once when it has two workers), so what it touches must be safe for that.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "internal/integration/streamer.h"
#include "internal/types/interfaces.h"
#include "pkg/httpext/client.h"

namespace mv::stream {

// Every stream pusher's work queue holds this many items.
inline constexpr size_t kQueueCapacity = 1000;

// The work of one item: the worker's context and the item's data.
using DoFn = std::function<base::Status(const base::ContextPtr& ctx, std::any& data)>;

struct AsyncSettings {
  // The display name (see `NameWithURL` for names built from an address).
  std::string name;
  types::Features features;
  // Workers of the work queue (the table's 1 or 2).
  int workers = 2;
  size_t capacity = kQueueCapacity;
  // Passed to the work queue (tests give a fake clock or timer service).
  std::vector<integration::StreamerOption> queue_options;
  // The debug line written when `Stop` is done; "%s" is the display name.
  std::string stopped_line = "%s stopped";
};

class AsyncPusher : public types::StoppablePusher {
 public:
  ~AsyncPusher() override;
  AsyncPusher(const AsyncPusher&) = delete;
  AsyncPusher& operator=(const AsyncPusher&) = delete;

  // Refuses after `Stop` (see above), else `SortBatch`.
  base::Status BatchPush(const types::Observations& batch) final;
  types::Features Features() const final { return features_; }
  std::string Name() const final { return name_; }
  base::Status Stop() override;

  bool Running() const { return running_.load(std::memory_order_acquire); }
  // The work queue, for its counters and health.
  const integration::Streamer& Queue() const { return *queue_; }
  // The HTTP clients given to `AddClient`, in order (their names, statistics and health).
  const std::vector<std::unique_ptr<httpext::Client>>& Clients() const { return clients_; }

 protected:
  // Builds the work queue (not yet started). `Begin` must be the constructor's last step.
  explicit AsyncPusher(AsyncSettings settings);

  // Marks the pusher running and starts the work queue.
  void Begin();
  // Sorts one batch into items; runs only while the pusher is running. Its result is
  // `BatchPush`'s result.
  virtual base::Status SortBatch(const types::Observations& batch) = 0;
  // Queues one item with `data` for `work`; waits while the queue is full. An item pushed while
  // `Stop` runs is dropped by the queue (and counted there).
  void Enqueue(std::any data, DoFn work);
  // Hands a client to the frame, which stops it after the queue; returns it for the kind's use.
  httpext::Client& AddClient(std::unique_ptr<httpext::Client> client);
  // What `Stop` does after the queue stopped; by default stops the clients given to `AddClient`.
  virtual void StopAfterQueue();

  const types::Features features_;

 private:
  const std::string name_;
  const std::string stopped_line_;
  std::unique_ptr<integration::Streamer> queue_;
  std::vector<std::unique_ptr<httpext::Client>> clients_;
  std::atomic<bool> running_{false};
};

// `prefix` followed by the address with its credentials masked (`RedactURL`), for display names
// such as "SplunkPusher: https://host:8088/services/collector". Names are printed, used for queue
// and health names and uploaded with health reports, so no secret may reach them.
std::string NameWithURL(std::string_view prefix, std::string_view url,
                        const std::vector<std::string>& secrets = {});

}  // namespace mv::stream
