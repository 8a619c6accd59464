// The AMQP side of the hub client: a receiver of one partition that authorises itself with a
// put-token on the claims-based security node, reads from the position its checkpointer keeps
// and hands every event to a handler, plus the management request for the hub's partition ids.
//
// Each receiver runs its own AMQP connection on its own thread, so a handler that blocks (the
// pipeline is full) holds back only its own partition, and the next event of a partition is
// handed over only once the handler returned from the previous one. The position of the last
// accepted event is written at most once per `checkpoint_interval` (the first event after a
// quiet interval at once) and when the receiver closes. A lost link or connection is
// recovered up to `max_recoveries` times, `recovery_interval` apart, from the last accepted
// event; a link taken over by a consumer of a higher epoch ("amqp:link:stolen") ends the receiver.
//
// Thread-safety: `Open` and `Close` are called by the owner; `Ended` and the counters may be read
// from any thread. The handler runs on the receiver's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/eventhubs/auth.h"
#include "pkg/eventhubs/checkpoint.h"

namespace mv::eventhubs {

// Where the hub is and how to authorise with it.
struct Endpoint {
  // "amqps://<host>:5671" for a real namespace; tests name a plain "amqp://" address.
  std::string url;
  std::string host;  // the namespace's host name, part of the token audience
  std::string hub;
  std::shared_ptr<const TokenProvider> tokens;

  // "sb://<host>/<hub>", the resource the tokens are made for.
  std::string Audience() const { return "sb://" + host + "/" + hub; }
};

// `url` empty: the public AMQPS port of the namespace.
Endpoint MakeEndpoint(const ConnectionString& cs, std::shared_ptr<const TokenProvider> tokens,
                      std::string url = "");

// One event as the handler sees it; the views are valid during the call only.
struct Event {
  std::string_view Data;
  std::string_view PartitionID;
  std::string Offset;
  int64_t SequenceNumber = 0;
  TimePoint EnqueuedTime = kZeroTime;
};

// Returns an error to leave the event unrecorded (it is not checkpointed).
using Handler = std::function<base::Status(const Event&)>;

struct ReceiverOptions {
  int max_recoveries = 10;
  std::chrono::nanoseconds recovery_interval = std::chrono::seconds(10);
  // How long `Open` waits for the link (connection, put-token and attach).
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(20);
  // Events the hub may send ahead of the handler.
  int credit = 100;
  // Tokens are renewed at three quarters of their lifetime.
  std::chrono::nanoseconds token_lifetime = std::chrono::hours(1);
  // The least time between two position writes of the partition.
  std::chrono::nanoseconds checkpoint_interval = kCheckpointInterval;
};

// "amqp.annotation.x-opt-offset > '<offset>'", or with an empty offset the enqueue-time form
// with the time in Unix milliseconds (0 for earlier times, the zero time among them).
std::string SelectorFor(const Checkpoint& cp);

class ReceiverImpl;

class PartitionReceiver {
 public:
  ~PartitionReceiver();
  PartitionReceiver(const PartitionReceiver&) = delete;
  PartitionReceiver& operator=(const PartitionReceiver&) = delete;

  // Reads the partition's position and writes it back, then connects and waits until the link
  // is open. `cps` must outlive the receiver.
  static base::Result<std::unique_ptr<PartitionReceiver>> Open(Endpoint ep, std::string group,
                                                               std::string partition,
                                                               Checkpointer* cps, Handler handler,
                                                               ReceiverOptions options = {});

  // Ends the connection and waits for the receiver's thread. Safe to call more than once.
  void Close();
  // True once the receiver gave up for good (link taken over or recoveries used up).
  bool Ended() const;
  // Link recoveries so far.
  int Recoveries() const;
  const std::string& Partition() const { return partition_; }

 private:
  PartitionReceiver(std::string partition, std::unique_ptr<ReceiverImpl> impl);
  const std::string partition_;
  std::unique_ptr<ReceiverImpl> impl_;
};

// The hub's partition ids, by the management node's read request; waits at most `timeout`.
base::Result<std::vector<std::string>> GetPartitionIDs(const Endpoint& ep,
                                                       std::chrono::nanoseconds timeout);

}  // namespace mv::eventhubs
