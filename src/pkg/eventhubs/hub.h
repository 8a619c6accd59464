// The hub client of partition mode: receivers of named partitions of one hub whose positions are
// kept by a checkpointer (the checkpoint files of one directory).
//
// Used by the event hub input when the source names its partitions. `Receive` opens one receiver
// per call and returns once its link is open; `Close` ends them all.
//
// Thread-safety: `Receive` and `Close` are called by the owner, not at the same time; the
// handlers run on the receivers' threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/eventhubs/auth.h"
#include "pkg/eventhubs/checkpoint.h"
#include "pkg/eventhubs/receiver.h"

namespace mv::eventhubs {

struct HubOptions {
  // The AMQP address; empty: the namespace's public AMQPS port.
  std::string amqp_url;
  ReceiverOptions receiver;
};

class Hub {
 public:
  // Parses the connection string (its failures name no secret).
  static base::Result<std::unique_ptr<Hub>> New(std::string_view connection_string,
                                                std::unique_ptr<Checkpointer> checkpoints,
                                                HubOptions options = {});
  ~Hub();

  // Returns once the partition's link is open; `open_timeout` 0 takes the receiver options'.
  base::Status Receive(const std::string& partition, const std::string& group, Handler handler,
                       std::chrono::nanoseconds open_timeout = {});
  // Closes every receiver; an error only when one could not be closed in time (none here: the
  // receivers' threads are joined).
  base::Status Close();

  const Endpoint& GetEndpoint() const { return ep_; }
  // The receiver of a partition, for tests; null when there is none.
  const PartitionReceiver* ReceiverOf(const std::string& partition) const;

 private:
  Hub(Endpoint ep, std::unique_ptr<Checkpointer> checkpoints, HubOptions options)
      : ep_(std::move(ep)), checkpoints_(std::move(checkpoints)), options_(std::move(options)) {}
  const Endpoint ep_;
  const std::unique_ptr<Checkpointer> checkpoints_;
  const HubOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<PartitionReceiver>> receivers_;
};

}  // namespace mv::eventhubs
