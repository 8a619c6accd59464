// AsyncPusher: the common frame of the asynchronous stream pushers (Splunk, Sumo Logic, Datadog,
// Application Insights, New Relic, Scalyr, Wavefront, CloudWatch Logs, Elasticsearch, mvport).
//
// A kind derives from `AsyncPusher<Item>`, with `Item` the data of one work item (a
// `std::variant` when its paths carry different data). It builds its client(s) in its
// constructor (`NewClient` or `AddClient`); `SortBatch` walks a batch (see walk.h) into the items
// to queue, in the kind's path order, and `Send` performs one item on a worker of the queue. The
// frame does the typed wrapping onto the type-erased `integration::Streamer` once, so no kind
// casts its data. It gives every kind the same:
//   - `Name`: the display name, fixed at construction (URLs in it already redacted, see
//     `NameWithURL`); the work queue is named after it (the queue appends "-Streamer");
//   - `BatchPush`: after `Stop` it refuses every batch with "%s is not running so cannot process
//     BatchPush" (display name) and queues nothing, unless the settings say otherwise; before, it
//     queues what `SortBatch` gives, waiting while the queue is full, and returns `SortBatch`'s
//     result;
//   - `Stop`: the first call logs the stopping line (debug; "%s is stopping" unless the settings
//     say otherwise, none when empty), stops the queue (what is queued may still go out within the
//     queue's stop drain, `integration::WithStopDrain`, 2 s by default; the items being performed
//     finish; what is left is discarded with a warning), calls `StopAfterQueue` (by default stops
//     every client given to `AddClient`), logs the stopped line (debug; "%s stopped" unless the
//     settings say otherwise) and returns the errors of both steps joined; later calls return
//     nil, log nothing.
//   - delivery: each queued item holds the delivery tickets carried into `BatchPush` (see
//     pkg/delivery), so a file source's position passes the item's lines only once `Send`
//     succeeded; what "accepted" means is the kind's `Send` succeeding (for the HTTP kinds a 2xx
//     answer, for mvport the TCP write and the 2xx answer). Items discarded at the stop are read
//     again by the next reader.
//
// Lifetime: a kind is built only through `MakePusher`, whose constructor key no one else can
// make. `MakePusher` starts the queue once the kind is fully built, and the pointer it returns
// calls `Stop` before it destroys the kind, so no worker runs `Send` (which uses the kind's
// members) while those members are destroyed; kinds' destructors need not stop anything.
//
// Test seams (client factory, host name, clock, the queue's clock and timer service) come in
// the settings' `Seams`, never through process-wide hooks; so does the health registry of the
// agent instance the pusher belongs to, where the work queue and every client given to
// `NewClient` report (a kind's `FromStream` takes it from the instance's environment).
//
// Thread-safety: `BatchPush` may run on several threads at once (a pusher shared by workflows);
// `SortBatch` must keep what it sorts local to the call. `Stop` may be called from any thread, any
// number of times. `Send` runs on the queue's workers (two items of one pusher at once when it has
// two workers), so what it touches must be safe for that.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/streamer.h"
#include "internal/types/interfaces.h"
#include "pkg/delivery/delivery.h"
#include "pkg/httpext/client.h"

namespace mv::runtime {
struct Environment;
}  // namespace mv::runtime

namespace mv::stream {

// Every stream pusher's work queue holds this many items.
inline constexpr size_t kQueueCapacity = 1000;

// What a pusher is given besides its settings: where it reports, and what tests replace. A
// member left empty keeps the production default.
struct Seams {
  // Where the work queue and the clients built by `NewClient` report their health: the agent
  // instance's registry, which must outlive the pusher. Null: the process's.
  health::Registry* health = nullptr;
  // The names the clients built by `NewClient` are unique among: the agent instance's, which
  // must outlive the pusher. Null: the process's.
  httpext::ClientNames* client_names = nullptr;
  // Builds every HTTP client of the kind (`NewClient`); default `NewHTTPClient`.
  ClientFactory client_factory{};
  // The host name the kind reports (`HostName`); default `host::HostName`.
  std::function<std::string()> host_name{};
  // The wall clock in Unix seconds (`UnixSeconds`), for kinds that stamp what has no time.
  std::function<int64_t()> unix_seconds{};
  // Passed to the work queue (a fake clock or timer service).
  std::vector<integration::StreamerOption> queue_options{};
};

// The seams of a pusher built for the agent instance of `env` (null: the empty environment's, the
// process's services): the instance's health registry and HTTP client names, which its services
// keep for as long as the instance lives.
Seams InstanceSeams(const std::shared_ptr<const runtime::Environment>& env);

struct AsyncSettings {
  // The display name (see `NameWithURL` for names built from an address).
  std::string name{};
  records::Features features{};
  // Workers of the work queue (the table's 1 or 2).
  int workers = 2;
  size_t capacity = kQueueCapacity;
  // The debug line written when `Stop` begins; "%s" is the display name; empty writes none.
  std::string stopping_line = "%s is stopping";
  // The debug line written when `Stop` is done; "%s" is the display name.
  std::string stopped_line = "%s stopped";
  // When not empty, written instead of `stopped_line` when the stop failed; "%s" is the display
  // name, "%v" the error.
  std::string failed_stop_line{};
  // False: a batch after `Stop` is sorted as before and its items handed to the stopped queue,
  // which drops and counts them ("dropped.count"); `BatchPush` returns `SortBatch`'s result.
  bool refuse_after_stop = true;
  Seams seams{};
};

template <typename K, typename... Args>
std::shared_ptr<K> MakePusher(Args&&... args);

class AsyncPusherBase;

// The constructor key of a kind: only `MakePusher` makes one, so that no kind is built (and
// destroyed) behind the frame's back.
class PusherKey {
 private:
  PusherKey() = default;
  template <typename K, typename... Args>
  friend std::shared_ptr<K> MakePusher(Args&&... args);
};

// The untyped part of the frame; kinds derive from `AsyncPusher<Item>`.
class AsyncPusherBase : public types::StoppablePusher {
 public:
  ~AsyncPusherBase() override;
  AsyncPusherBase(const AsyncPusherBase&) = delete;
  AsyncPusherBase& operator=(const AsyncPusherBase&) = delete;

  // Refuses after `Stop` (see above), else queues the batch's items.
  base::Status BatchPush(const records::Observations& batch) final;
  records::Features Features() const final { return features_; }
  std::string Name() const final { return name_; }
  base::Status Stop() final;

  bool Running() const { return running_.load(std::memory_order_acquire); }
  // The work queue, for its counters and health.
  const integration::Streamer& Queue() const { return *queue_; }
  // The HTTP clients given to `AddClient`, in order (their names, statistics and health).
  const std::vector<std::unique_ptr<httpext::Client>>& Clients() const { return clients_; }

 protected:
  // Builds the work queue (not yet started; `MakePusher` starts it).
  AsyncPusherBase(PusherKey key, AsyncSettings settings);

  // Hands a client to the frame, which stops it after the queue; returns it for the kind's use.
  httpext::Client& AddClient(std::unique_ptr<httpext::Client> client);
  // Builds a client with the seams' factory and hands it to `AddClient`; a spec that names no
  // health registry or client names is given the seams' ones.
  httpext::Client& NewClient(const ClientSpec& spec);
  // The host name, read now (the seams' source, else the machine's).
  std::string HostName() const;
  // The time now in Unix seconds (the seams' clock, else the system clock).
  int64_t UnixSeconds() const;
  // What `Stop` does after the queue stopped; by default stops the clients given to `AddClient`.
  virtual base::Status StopAfterQueue();

  void Push(integration::Item item);

  const records::Features features_;

 private:
  template <typename K, typename... Args>
  friend std::shared_ptr<K> MakePusher(Args&&... args);

  // Queues the batch's items; runs only while the pusher is running.
  virtual base::Status SortAndQueue(const records::Observations& batch) = 0;
  // Marks the pusher running and starts the work queue.
  void Begin();

  const std::string name_;
  const std::string stopping_line_;
  const std::string stopped_line_;
  const std::string failed_stop_line_;
  const bool refuse_after_stop_;
  const Seams seams_;
  std::unique_ptr<integration::Streamer> queue_;
  std::vector<std::unique_ptr<httpext::Client>> clients_;
  std::atomic<bool> running_{false};
};

template <typename T>
class AsyncPusher : public AsyncPusherBase {
 public:
  using Item = T;

 protected:
  using AsyncPusherBase::AsyncPusherBase;

  // Sorts one batch into `items` (empty on entry), to be queued in their order (none queues
  // nothing). Its result is `BatchPush`'s; the items are queued whatever it is.
  virtual base::Status SortBatch(const records::Observations& batch, std::vector<T>& items) = 0;
  // Performs one item on a worker; a failure is logged and counted by the queue.
  virtual base::Status Send(const base::ContextPtr& ctx, T& item) = 0;

 private:
  base::Status SortAndQueue(const records::Observations& batch) final {
    std::vector<T> items;
    base::Status st = SortBatch(batch, items);
    for (T& data : items) {
      integration::Item item;
      item.Data = std::move(data);
      // The queue hands back the data this item was given, so the cast cannot miss.
      item.Do = [this](const base::ContextPtr& ctx, std::any& held) {
        return Send(ctx, *std::any_cast<T>(&held));
      };
      // Every item holds the tickets of the lines it carries until it was sent.
      item.Holds = delivery::Carried();
      Push(std::move(item));
    }
    return st;
  }
};

// Builds kind `K` (`K(PusherKey, args...)`), starts it, and returns it in a pointer that stops it
// before destroying it.
template <typename K, typename... Args>
std::shared_ptr<K> MakePusher(Args&&... args) {
  std::shared_ptr<K> p(new K(PusherKey{}, std::forward<Args>(args)...), [](K* k) {
    (void)k->Stop();
    delete k;
  });
  p->Begin();
  return p;
}

// `prefix` followed by the address with its credentials masked (`RedactURL`), for display names
// such as "SplunkPusher: https://host:8088/services/collector". Names are printed, used for queue
// and health names and uploaded with health reports, so no secret may reach them.
std::string NameWithURL(std::string_view prefix, std::string_view url,
                        const std::vector<std::string>& secrets = {});

}  // namespace mv::stream
