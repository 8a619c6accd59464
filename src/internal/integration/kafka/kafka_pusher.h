// KafkaPusher: the stream pusher that writes every number of a batch as one text message,
// "<metric name>: <value>", to one Kafka topic through librdkafka.
//
// The configuration adaptor builds one per "kafka" stream (`FromStream`); the pusher fan-outs of
// the workflows that name it call `BatchPush` on their reporter tasks. There is no work queue: each
// value is handed to the producer on the caller's task and librdkafka delivers it in the
// background. So that a slow or absent cluster never holds the pipeline, a `BatchPush` waits for
// room in the producer's queue for a bounded time only, and delivery failures, which the producer
// reports later, are counted and returned by the next `BatchPush` (and by `Stop`) instead of being
// lost silently.
//
// Thread-safety: `BatchPush` may run on several tasks at once; `Stop` may race with them and
// waits at most for the writes already started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/thread.h"
#include "config/output_kinds.h"
#include "internal/integration/multi_pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/tlsext/tls.h"
#include "records/features.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;
struct rd_kafka_message_s;

namespace mv::kafka {

// How long one `BatchPush` waits in all for room in a full producer queue before it gives up on
// the values it has not queued yet.
inline constexpr std::chrono::milliseconds kKafkaQueueWait{5000};
// The longest a queued message is tried before the producer reports it undelivered.
inline constexpr std::chrono::milliseconds kKafkaMessageTimeout{60000};
// The longest `Stop` waits for queued messages to be delivered.
inline constexpr std::chrono::milliseconds kKafkaFlushTimeout{10000};
// How often delivery failures are logged (once per period, with their count).
inline constexpr std::chrono::seconds kKafkaFailureLogPeriod{60};

struct SASLConfig {
  std::string Username;
  std::string Password;
  std::string Mechanism;
};

// Bounds and extra producer properties; the defaults are the production ones. Tests and
// benchmarks shorten the bounds or shrink the queue.
struct KafkaOptions {
  std::chrono::milliseconds queue_wait = kKafkaQueueWait;
  std::chrono::milliseconds message_timeout = kKafkaMessageTimeout;
  std::chrono::milliseconds flush_timeout = kKafkaFlushTimeout;
  // librdkafka properties set after the pusher's own ones.
  std::map<std::string, std::string> properties;
};

class KafkaPusher final : public types::StoppablePusher, public integration::TypeTexter {
 public:
  ~KafkaPusher() override;
  KafkaPusher(const KafkaPusher&) = delete;
  KafkaPusher& operator=(const KafkaPusher&) = delete;

  // Queues one message per number (`FloatValue`, else `IntValue`) of every group, whatever the
  // features hold. The error gathers the values that could not be queued and the deliveries that
  // failed since the previous call.
  base::Status BatchPush(const records::Observations& batch) override;
  records::Features Features() const override { return features_; }
  std::string Name() const override { return "KafkaPusher:" + topic_; }
  // Flushes for at most the flush time-out, then closes the producer. Later calls return nil.
  base::Status Stop() override;
  // "*integration.KafkaPusher", as the fan-out gauges have always named it.
  std::string TypeText() const override { return "*integration.KafkaPusher"; }

  // Messages the producer reported undelivered since construction.
  uint64_t DeliveryFailures() const { return failures_total_.load(); }

 private:
  friend base::Result<std::shared_ptr<KafkaPusher>> NewKafkaPusher(
      const records::Features&, const std::vector<std::string>&, const std::string&,
      const std::optional<tlsext::Config>&, const std::optional<SASLConfig>&, KafkaOptions);

  KafkaPusher(records::Features features, std::string topic, KafkaOptions options);
  static void OnDelivery(rd_kafka_s* rk, const rd_kafka_message_s* msg, void* opaque);
  static void OnError(rd_kafka_s* rk, int err, const char* reason, void* opaque);
  void PollLoop(std::stop_token stop);
  // The delivery failures gathered since the last call, as one error; nil when none.
  base::Status TakeFailures();
  void LogFailures(bool force);
  // The delivery failure's cause with the latest connection-level error; under failures_mu_.
  std::string LastCause() const;

  const records::Features features_;
  const std::string topic_;
  const KafkaOptions options_;

  // Guards the producer's lifetime: writers share it, `Stop` takes it alone to close.
  std::shared_mutex producer_mu_;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_topic_s* rkt_ = nullptr;
  std::atomic<bool> running_{true};

  std::atomic<uint64_t> failures_total_{0};
  std::mutex failures_mu_;
  uint64_t failures_pending_ = 0;  // returned by the next BatchPush
  uint64_t failures_unlogged_ = 0;
  std::string last_failure_;
  std::string last_transport_error_;  // the producer's latest connection-level complaint
  std::chrono::steady_clock::time_point last_log_{};

  base::NamedThread poller_;
};

// Builds the producer: TLS when `tls` is given (its certificate and key, decoded here, reach
// librdkafka in memory), SASL by `loadSASLConfig`, the murmur2 partitioner with random partitions
// for keyless messages, a 30 s connection set-up limit. Errors: "invalid tls config %v",
// "invalid sasl config %v", or the producer's own refusal.
base::Result<std::shared_ptr<KafkaPusher>> NewKafkaPusher(const records::Features& features,
                                                          const std::vector<std::string>& brokers,
                                                          const std::string& topic,
                                                          const std::optional<tlsext::Config>& tls,
                                                          const std::optional<SASLConfig>& sasl,
                                                          KafkaOptions options = {});

// The brokers of a Kafka "endpoint": split at ",", trimmed, empty parts dropped, order kept. None
// left: "Invalid kafka config, no valid broker found in Kafka endpoint: %q".
base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint);

// What a "kafka" stream asks of `NewKafkaPusher`, read from its entry.
struct StreamSettings {
  std::vector<std::string> brokers;
  std::string topic;
  // The "tls" block copied field by field, or an empty record when the stream has none; either
  // way the producer is given one.
  tlsext::Config tls;
  // The "sasl" block, its mechanism "PLAIN" when it names none; absent without the block.
  std::optional<SASLConfig> sasl;
};

// The settings of one "kafka" stream; the error is the endpoint's (`parseKafkaEndpoint`).
base::Result<StreamSettings> ReadStream(const config::KafkaStream& entry);

// The pusher of one "kafka" stream: `ReadStream` (its error as it is), then `NewKafkaPusher`,
// whose failure reads "failed to initialize kafka pusher. err: %v". Fits the adaptor's
// constructor table; the producer reports no health, so it needs nothing of the instance of `env`.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::KafkaStream& entry);

// The librdkafka properties of a SASL setting; an empty mechanism gives none. Mechanisms are
// compared exactly: anything but "PLAIN", "SCRAM-SHA-256" and "SCRAM-SHA-512" is refused with
// "invalid SASL mechanism: %s supported mechanisms: %s/%s/%s".
base::Result<std::map<std::string, std::string>> loadSASLConfig(const SASLConfig& sasl);

// The librdkafka properties that carry a TLS configuration in memory: the trusted roots, the
// client certificate chain and its (already decrypted) key as PEM, and the peer checks.
base::Result<std::map<std::string, std::string>> TLSProperties(const tlsext::TLSConfig& tls);

}  // namespace mv::kafka
