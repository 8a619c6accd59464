// The event-processor host: shares a hub's partitions among every host that uses the same blob
// container, and receives the partitions this host holds.
//
// Each partition has one blob in the container ("<hub>/<group>/<partition>", "$" left out of the
// group) that holds its checkpoint as JSON and, as a blob lease, the right to read it. Every
// rebalance interval a host renews its leases (a lost one closes its receiver), reads the lease
// state and owner of every partition blob, and takes partitions until it holds its share,
// ceil(partitions / hosts), the hosts being the owners of live leases and itself: first
// partitions nobody holds, else one from a host that holds more than the share. Checkpoints are
// written to the blob under the lease, at most once a second per partition (the first event after
// a quiet second at once) and when the partition's receiver closes, before its lease is
// released; a stopping host releases its leases so that the others take its partitions at their
// next rebalance. A host that crashes leaves at most the last second's events of each partition
// to be read again by the next owner.
//
// Thread-safety: `RegisterHandler`, `UnregisterHandler`, `Start` and `Close` are called by the
// owner; `Owned` from any thread. Handlers run on the receivers' threads, several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/thread.h"
#include "pkg/eventhubs/blob.h"
#include "pkg/eventhubs/checkpoint.h"
#include "pkg/eventhubs/receiver.h"

namespace mv::eventhubs {

// Leases and checkpoints of one hub's partitions as blobs of one container.
class BlobLeaserCheckpointer {
 public:
  // `endpoint` empty: the account's public blob host. Fails on an empty container name.
  static base::Result<std::unique_ptr<BlobLeaserCheckpointer>> New(
      SharedKeyCredential cred, std::string container, std::string endpoint = "",
      std::chrono::nanoseconds timeout = std::chrono::seconds(20));

  // Creates the container and the missing partition blobs.
  base::Status EnsureStore(const std::string& hub, const std::string& group,
                           const std::vector<std::string>& partitions);

  struct LeaseInfo {
    bool leased = false;
    std::string owner;
  };
  base::Result<LeaseInfo> Inspect(const std::string& hub, const std::string& group,
                                  const std::string& partition);
  // Takes the lease for `owner`; with `steal` a lease held by another host is broken first.
  base::Status Acquire(const std::string& hub, const std::string& group,
                       const std::string& partition, const std::string& owner, bool steal);
  base::Status Renew(const std::string& hub, const std::string& group,
                     const std::string& partition);
  void Release(const std::string& hub, const std::string& group, const std::string& partition);

  // The checkpointer of one hub and owner: reads the blob, writes it under the held lease.
  std::unique_ptr<Checkpointer> For(std::string hub, std::string owner);

  static std::string BlobName(const std::string& hub, const std::string& group,
                              const std::string& partition);
  std::chrono::seconds lease_duration{30};

 private:
  friend class HubCheckpointer;
  explicit BlobLeaserCheckpointer(std::unique_ptr<BlobClient> client)
      : client_(std::move(client)) {}
  std::string LeaseOf(const std::string& blob);

  std::unique_ptr<BlobClient> client_;
  std::mutex mu_;
  std::map<std::string, std::string> leases_;  // blob -> lease id held
};

struct ProcessorOptions {
  std::string amqp_url;  // empty: the namespace's public AMQPS port
  std::chrono::nanoseconds rebalance_interval = std::chrono::seconds(10);
  ReceiverOptions receiver;
  std::string host_name;  // empty: a random one
  // How long `Start` waits for the hub's partition ids and the store.
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(20);
};

class ProcessorHost {
 public:
  static base::Result<std::unique_ptr<ProcessorHost>> New(
      std::string ns_host, std::string hub, std::shared_ptr<const TokenProvider> tokens,
      std::unique_ptr<BlobLeaserCheckpointer> store, std::string group,
      ProcessorOptions options = {});
  ~ProcessorHost();

  // The id under which the handler is kept.
  std::string RegisterHandler(Handler handler);
  base::Status UnregisterHandler(const std::string& id);

  // Reads the partition ids and prepares the store, then balances on a task of its own.
  base::Status Start();
  // Ends balancing, closes the receivers and releases the leases.
  base::Status Close();

  // The partitions this host receives now.
  std::vector<std::string> Owned() const;
  const std::string& HostName() const { return options_.host_name; }

 private:
  ProcessorHost(Endpoint ep, std::unique_ptr<BlobLeaserCheckpointer> store, std::string group,
                ProcessorOptions options);
  void Loop();
  void Rebalance();
  base::Status Dispatch(const Event& ev);

  const Endpoint ep_;
  const std::unique_ptr<BlobLeaserCheckpointer> store_;
  const std::unique_ptr<Checkpointer> checkpoints_;
  const std::string group_;
  ProcessorOptions options_;
  std::vector<std::string> partitions_;

  std::mutex handlers_mu_;
  std::map<std::string, Handler> handlers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<PartitionReceiver>> receivers_;
  base::NamedThread loop_;
};

}  // namespace mv::eventhubs
