// The event hub tailer: serves one entry of the configuration's "eventhubs" input (a source of
// type "eventhub") and hands every event of the hub, as one message with the structured-log
// fields of an Azure Functions record, to the source's ingester.
//
// Partition mode (the source names partition ids) runs one receiver per named partition, each
// resuming from its checkpoint file in the checkpoint directory. Otherwise the event-processor
// host shares the hub's partitions with every host using the same storage container, keeping
// leases and checkpoints there. Either way an event is checkpointed only once the ingester took
// it, and a partition's position is written at most once a second and at stop, so a crash reads
// again at most the last second's events of each partition; an event that is not a JSON object
// of text values is rejected, counted in the health report and logged once per kind of failure,
// and its position is not recorded.
//
// Connection strings and storage keys never reach a log line or an error text.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The event handler runs on the receivers' threads, several at once; the
// health function may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "internal/attributes/provider.h"
#include "internal/ilog/message.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/eventhubs/hub.h"
#include "pkg/eventhubs/processor.h"
#include "pkg/health/health.h"
#include "records/source.h"

namespace mv::input::eventhub {

inline constexpr std::string_view kDefaultConsumerGroup = "$Default";

// Where the hub and the blob store are reached, and the limits; tests point them at local peers.
struct TailerOptions {
  // Empty: the namespace's public AMQPS port (5671).
  std::string amqp_url;
  // Empty: the storage account's public blob host.
  std::string blob_endpoint;
  // The limit of the start-up steps (links opened, store prepared) and of each store request.
  std::chrono::nanoseconds limit = std::chrono::seconds(20);
  std::chrono::nanoseconds recovery_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds rebalance_interval = std::chrono::seconds(10);
};

// Its health name is "<source id>-tailer". `Start` opens the partitions' links, or starts the
// processor host; a failure closes what was started and leaves the tailer stopped. `Stop` stops
// the ingester (so a hand-over that waits gives up), then closes the receivers or the host;
// nothing handed over after the stop began is checkpointed.
class Tailer : public TailerBase {
 public:
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;
  // True in processor-host mode.
  bool UsesProcessorHost() const { return eph_processor_ != nullptr; }
  const records::EventHub& HubDetails() const { return hub_details_; }

  // Turns one event into a message and hands it to the ingester; an error leaves it unrecorded.
  base::Status HandleEvent(const eventhubs::Event& ev);

  // Test access to the clients of each mode (null in the other mode).
  eventhubs::Hub* hub() const { return hub_.get(); }
  eventhubs::ProcessorHost* processor() const { return eph_processor_.get(); }

 private:
  friend base::Result<std::unique_ptr<Tailer>> NewTailer(
      records::SourceDef def, std::shared_ptr<types::Ingester> ing,
      std::shared_ptr<attributes::Provider> attrs, TailerOptions options);
  Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing,
         std::shared_ptr<attributes::Provider> attrs, TailerOptions options);
  base::Status Prepare();
  base::Status StartPartitions();
  base::Status Reject(const std::string& kind);

  base::Status StartTasks() override;
  // Marks the tailer stopping, so that no hand-over after it is recorded. The ingester is stopped
  // next, before the receivers close, so that a handler waiting for room in the pipeline gives up.
  void EndProducer() override;
  // Closes the receivers or the host.
  void EndTasks() override;
  void Stopped() override;

  std::shared_ptr<types::Ingester> ing_;
  const records::SourceDef def_;
  const ilog::SharedText src_name_;                  // the source id every message carries, shared
  std::shared_ptr<attributes::Provider> attr_prov_;  // kept for the factory's shape; unused
  std::unique_ptr<eventhubs::ProcessorHost> eph_processor_;
  std::string eph_handler_id_;
  std::unique_ptr<eventhubs::Hub> hub_;
  const records::EventHub hub_details_;
  const std::string group_;
  const TailerOptions options_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> rejected_{0};
  std::mutex warned_mu_;
  std::set<std::string> warned_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceEventHub;

// Prepares the mode of `def`: partition mode when it names partition ids, else the processor
// host. Fails with the texts of the event hub input; none carries a secret.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs,
                                                TailerOptions options = {});

}  // namespace mv::input::eventhub
