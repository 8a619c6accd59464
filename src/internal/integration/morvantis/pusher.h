// The backend pusher: delivery of observations, alerts, health entries and raw-log archives to
// the organisation's own stores behind the hosted backend.
//
// Metric values go to the time-series store, log lines, capture lines, cluster patterns, samples
// and alerts to the search store, health entries to the search store's health index and archive
// buffers to the object store. Which stores those are, with their addresses and credentials, the
// pusher learns from the backend's control plane at construction and every 10 minutes after
// (discovery.cpp); a store is rebuilt only when the settings that identify it change.
//
// Deliveries run on three work queues (metrics, logs, uploads) of one worker each, so callers only
// wait while a queue is full; health entries are written on the caller's thread. Log lines hold
// their delivery tickets (pkg/delivery) until the search store accepted their write; those still
// queued when the stop's drain time is up are read again by the next reader.
//
// Thread-safety: every operation may be called from any thread. The current stores are read and
// replaced under one read/write lock; each write holds a reference to the repository it writes
// through, so a replaced repository is stopped only after its last write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "backend/client/aws/uploader/input.h"
#include "backend/client/elastic/log_doc.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/running_flag.h"
#include "base/task/thread.h"
#include "internal/integration/morvantis/lease.h"
#include "internal/integration/streamer.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"

namespace mv::morvantis {

inline constexpr std::string_view kPusherName = "Morvantis-Backend-Pusher";
inline constexpr size_t kQueueCapacity = 2000;
// Archive buffers queued for upload at most; one buffer always fits.
inline constexpr size_t kMaxQueuedUploadBytes = size_t{256} << 20;
// How long `Stop` lets the queues deliver what they hold, in all.
inline constexpr std::chrono::seconds kStopDrain{3};
inline constexpr std::chrono::minutes kDiscoveryInterval{10};

// The four stores, as the pusher writes through them. `Stop` ends one for good.
class MetricRepository {
 public:
  virtual ~MetricRepository() = default;
  // The points belong to the pusher's work item: the repository may add its tags to them.
  virtual base::Status Write(const base::ContextPtr& ctx, const std::string& bucket,
                             std::vector<core::DataPoint>& points) = 0;
  virtual base::Status Stop() = 0;
};

class LogRepository {
 public:
  virtual ~LogRepository() = default;
  virtual base::Status WriteLogs(const base::ContextPtr& ctx,
                                 const std::vector<elastic::Log>& logs) = 0;
  virtual base::Status Stop() = 0;
};

class HealthRepository {
 public:
  virtual ~HealthRepository() = default;
  virtual base::Status WriteHealthEntry(const base::ContextPtr& ctx,
                                        const records::HealthEntry& entry) = 0;
  virtual base::Status Stop() = 0;
};

using UploadRepository = uploader::Uploader;

// What the builders get from discovery.
struct InfluxEndpoint {
  std::string Host, OrgID, Token;
};
struct ElasticEndpoint {
  std::string CloudID, Index, Token;
};
struct UploadEndpoint {
  std::string AccessKeyID, SecretAccessKey, Region;
};

// How a discovered store becomes a repository; replaced by tests.
struct Builders {
  std::function<base::Result<std::shared_ptr<MetricRepository>>(const InfluxEndpoint&)>
      createInfluxRepo;
  std::function<base::Result<std::shared_ptr<LogRepository>>(const ElasticEndpoint&)>
      createElasticRepo;
  std::function<base::Result<std::shared_ptr<HealthRepository>>(const ElasticEndpoint&)>
      createElasticHealthRepo;
  std::function<base::Result<std::shared_ptr<UploadRepository>>(const UploadEndpoint&)>
      createUploadRepo;
};

// The builders over the real store clients (builders.cpp).
const Builders& DefaultBuilders();

struct PusherOptions {
  Builders builders = DefaultBuilders();
  // The clock of the rediscovery period.
  base::Clock* clock = &base::RealClock();
  std::chrono::nanoseconds discovery_interval = kDiscoveryInterval;
  std::chrono::nanoseconds stop_drain = kStopDrain;
  size_t max_queued_upload_bytes = kMaxQueuedUploadBytes;
  // The metric write's retry: first wait and overall limit.
  std::chrono::nanoseconds metric_retry_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds metric_retry_limit = std::chrono::seconds(10);
  // Where its health is registered (its agent's registry, which outlives it); default the
  // process's.
  health::Registry* health = nullptr;
};

// "*** WITHHELD ***" after the first 20 characters (all but the last of a shorter id).
std::string maskCloudID(const std::string& cloud_id);

// The object key of an archive uploaded at `now`: "YYYY/MM/DD/HH/<tag>/<host>/<uuid>.log.gz".
std::string ArchiveKey(std::chrono::system_clock::time_point now, const std::string& tag,
                       const std::string& host);

class Pusher final : public types::InternalPusher {
 public:
  ~Pusher() override;
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  base::Status BatchPush(const records::Observations& batch) override;
  records::Features Features() const override { return features_; }
  std::shared_ptr<const records::ArchiveStoreConf> GetArchiveStoreConf() const override;
  std::string Name() const override { return std::string(kPusherName); }
  base::Status SaveAlert(const records::AlertRecord& alert) override;
  base::Status SaveHealth(const records::HealthEntry& entry) override;
  base::Status Stop() override;

  bool Running() const { return running_.On(); }
  // Runs one discovery now, as the run task does every period (tests).
  base::Status DiscoverNow(const base::ContextPtr& ctx) { return discover(ctx); }
  // The queues, for tests and the health view.
  integration::Streamer& MetricQueue() { return *metric_streamer_; }
  integration::Streamer& LogQueue() { return *log_streamer_; }
  integration::Streamer& UploadQueue() { return *upload_streamer_; }

  // Use `NewPusher`.
  Pusher(records::Features features, std::string tag, std::string config_id, std::string org_id,
         std::shared_ptr<types::AdminClient> admin, PusherOptions options);

 private:
  friend base::Result<std::shared_ptr<Pusher>> NewPusher(records::Features, std::string,
                                                         std::string, std::string,
                                                         std::shared_ptr<types::AdminClient>,
                                                         PusherOptions);

  template <typename Repo>
  using LeasePtr = std::shared_ptr<Lease<Repo>>;

  // The current stores, replaced together by kind.
  struct Stores {
    std::shared_ptr<const core::InfluxResourcePayload> influx;
    LeasePtr<MetricRepository> metric;
    std::shared_ptr<const core::ElasticResourcePayload> elastic;
    LeasePtr<LogRepository> log;
    LeasePtr<HealthRepository> health;
    std::shared_ptr<const core::ArchiveStoreResourcePayload> upload_backend;
    LeasePtr<UploadRepository> upload;
  };

  base::Status discover(const base::ContextPtr& ctx);
  base::Status discoverMetricBackend(const base::ContextPtr& ctx);
  base::Status discoverLogBackend(const base::ContextPtr& ctx);
  base::Status discoverUploadBackend(const base::ContextPtr& ctx);
  void run();
  void start();

  // The fields a group's documents (points) share; `createLog` (`createMetric`) adds one
  // observation's own.
  elastic::Log logPrototype(const records::ObservationAttributes& attrs) const;
  core::DataPoint metricPrototype(const records::ObservationAttributes& attrs) const;
  std::optional<elastic::Log> createLog(const records::Observation& obs,
                                        const records::ObservationAttributes& attrs,
                                        const elastic::Log& proto) const;
  core::DataPoint createMetric(const records::Observation& obs,
                               const records::ObservationAttributes& attrs,
                               const core::DataPoint& proto) const;
  base::Status postMetrics(const base::ContextPtr& ctx, std::any& data);
  base::Status postLogs(const base::ContextPtr& ctx, std::any& data);
  base::Status postArchives(const base::ContextPtr& ctx, std::any& data);
  // Runs `write` with a child of `ctx` that `Stop` ends once the drain time is up, so a store
  // that does not answer (or a write waiting out its retries) cannot hold the stop.
  base::Status withStopCancel(const base::ContextPtr& ctx,
                              const std::function<base::Status(const base::ContextPtr&)>& write);
  void cancelInFlight();
  // Waits until `bytes` more fit the upload budget (or the pusher stops); false when stopped.
  bool reserveUploadBytes(size_t bytes);
  void releaseUploadBytes(size_t bytes);
  Stores snapshot() const;

  const std::string tag_, host_, config_id_, org_id_;
  const records::Features features_;
  const std::shared_ptr<types::AdminClient> admin_;
  const PusherOptions options_;

  std::unique_ptr<integration::Streamer> metric_streamer_, log_streamer_, upload_streamer_;
  base::RunningFlag running_;
  base::SysTime started_at_{};
  health::Registration health_;

  mutable std::shared_mutex settings_mu_;
  Stores stores_;

  // The run task and its stop.
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_run_ = false;
  base::NamedThread run_thread_;

  std::mutex inflight_mu_;
  std::map<uint64_t, base::CancelFunc> inflight_;
  uint64_t next_inflight_ = 0;
  bool inflight_cancelled_ = false;

  std::mutex upload_mu_;
  std::condition_variable upload_cv_;
  size_t upload_bytes_ = 0;
  bool upload_closed_ = false;
};

// Builds the pusher. An empty organisation id gives one that is disabled (every call ignored);
// otherwise the first discovery must succeed, and its error is returned.
base::Result<std::shared_ptr<Pusher>> NewPusher(records::Features features, std::string tag,
                                                std::string config_id, std::string org_id,
                                                std::shared_ptr<types::AdminClient> admin,
                                                PusherOptions options = {});

}  // namespace mv::morvantis
