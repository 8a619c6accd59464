#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/ticker.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"

namespace mv::admin {

inline constexpr const char* kSelfLogUploaderName = "SelfLogUploader";
inline constexpr size_t kSelfLogQueueSize = 100;
inline constexpr size_t kDefaultSelfLogByteLimit = 16777216;
inline constexpr auto kSelfLogCheckInterval = std::chrono::minutes(1);
inline constexpr auto kSelfLogDiscoverInterval = std::chrono::minutes(10);
inline constexpr auto kSelfLogPostTimeout = std::chrono::seconds(15);
// Each stream is offered to the backend this many times (one per flush) before it is dropped.
inline constexpr int kSelfLogPostTries = 3;
// Streams waiting for their (next) post at most; the oldest goes first when more arrive, so that a
// backend that is down cannot make the uploader hold an unbounded amount of memory.
inline constexpr size_t kSelfLogMaxPendingStreams = 4;

struct SelfLogUploaderSettings {
  base::Clock* clock = &base::RealClock();
  std::string host;           // default: the host name
  std::string build_version;  // default: the build's version
  // Where its health goes (its instance's registry); default the process's.
  health::Registry* health = &health::DefaultRegistry();
};
using SelfLogUploaderOption = std::function<void(SelfLogUploaderSettings&)>;
SelfLogUploaderOption WithSelfLogClock(base::Clock& clock);
SelfLogUploaderOption WithSelfLogHost(std::string host);
SelfLogUploaderOption WithSelfLogBuildVersion(std::string version);
SelfLogUploaderOption WithSelfLogHealth(health::Registry& registry);

// The build version the agent reports with its own lines and beats.
const std::string& BuildVersion();

// SelfLogUploader sends the agent's own log lines to the backend: while it runs it is the logger's
// record and flush hook, gzips one JSON record per line and posts the stream when it reaches the
// byte limit or the window has passed. The organisation's settings are read at start and every
// 10 minutes. Made by the runtime initialisation when the backend takes "agent_self_log"; it owns
// the instance's backend API client and stops it.
//
// No logging thread waits on the network: the lines go through a queue of 100 to the uploader's
// task, which only compresses; posts and settings requests run one at a time on a network task of
// their own, outside the uploader's mutex. Lines logged on the uploader's own tasks (its posts and
// the API client's retry lines included) are written to the log but never recorded, so a failing
// post cannot feed its own stream. A failed post keeps its stream for the next flush.
//
// Thread-safety: the record hook runs on any logging thread, the flush hook on a thread that
// panics or ends the process, `Stop` and `Health` on any thread.
class SelfLogUploader final : public stopper::Stopper {
 public:
  ~SelfLogUploader() override;
  SelfLogUploader(const SelfLogUploader&) = delete;
  SelfLogUploader& operator=(const SelfLogUploader&) = delete;

  std::string Name() const override { return kSelfLogUploaderName; }
  // Drains the queue, posts what it holds, stops the API client and puts the no-op hooks back.
  // Acts once; always returns no error.
  base::Status Stop() override;

  // The record and flush operations the logger's hooks call.
  void RecordSelfLog(const std::string& text, log::Level level);
  void FlushSelfLogs();

  std::shared_ptr<health::Health> Health() const;
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }

 private:
  friend std::shared_ptr<SelfLogUploader> NewSelfLogUploader(
      std::shared_ptr<types::AdminClient> client, std::string tag, std::string org_id,
      const std::vector<SelfLogUploaderOption>& options);

  struct Line {
    int64_t timestamp_ms = 0;
    std::string text;
    log::Level level = log::kInfoLevel;
  };
  // The settings a successful discovery found.
  struct Found {
    std::chrono::nanoseconds window{0};
    size_t limit = kDefaultSelfLogByteLimit;
  };
  struct Pending {
    std::shared_ptr<const std::string> data;
    int tries = 0;
  };
  enum class JobKind { kPost, kDiscover, kQuit };
  struct Job {
    JobKind kind;
    std::shared_ptr<const std::string> data;
  };

  SelfLogUploader(std::shared_ptr<types::AdminClient> client, std::string tag, std::string org_id,
                  SelfLogUploaderSettings settings);
  void Start(const std::weak_ptr<SelfLogUploader>& self);
  void Run();
  void NetRun();

  void Process(const Line& line, types::ObservationsWriter* wr);
  void DrainIncoming();
  void KeepTrack(const base::Status& st);
  // Cuts the stream; the cut streams are returned for posting.
  std::vector<std::shared_ptr<const std::string>> Cut(bool force);
  // Cuts and hands the streams to the network task.
  void Flush(bool force);
  void Submit(Job job);
  // Posts the waiting streams and `fresh`, one at a time; runs under post_mu_.
  void PostAll(std::vector<std::shared_ptr<const std::string>> fresh);
  // The first half of a discovery (flush, collection off); false when no request is to be made.
  bool BeginDiscovery();
  std::optional<Found> Discover();
  void Apply(const Found& found);

  const std::shared_ptr<types::AdminClient> admin_cl_;
  const std::string tag_, host_, org_id_, build_version_;
  base::Clock& clock_;
  health::Registry& health_;

  std::atomic<bool> is_running_{false};
  std::atomic<bool> enabled_{false};

  std::shared_ptr<metrics::Counter> err_count_, success_count_, log_count_, dropped_streams_;
  std::shared_ptr<metrics::Gauge> current_size_;

  base::ContextPtr ctx_;
  base::CancelFunc ctx_cancel_;
  base::Chan<Line> incoming_{kSelfLogQueueSize};
  base::Chan<Found> found_{1};

  mutable std::mutex mu_;  // writer, settings, outcomes, upload time
  std::shared_ptr<types::ObservationsWriter> wr_;
  std::chrono::nanoseconds flush_interval_{0};
  size_t max_byte_limit_ = kDefaultSelfLogByteLimit;
  base::SysTime last_upload_time_;
  std::optional<base::Error> last_err_;

  // Lines handed to the queue and lines written (or lost) by `Process`: the flush hook waits for
  // the second to reach the first, so that every line queued before it is in its flush.
  std::atomic<uint64_t> sent_{0}, written_{0};
  std::atomic<int> hook_waiting_{0};
  std::mutex seq_mu_;
  std::condition_variable seq_cv_;

  // The network task's jobs.
  std::mutex net_mu_;
  std::condition_variable net_cv_;
  std::deque<Job> jobs_;
  // One post at a time, whether from the network task or from the flush hook.
  std::mutex post_mu_;
  std::deque<Pending> pending_;

  std::unique_ptr<base::Ticker> discover_, check_;
  std::thread task_, net_task_;
};

// The started uploader; it cannot fail. Its first discovery runs on the calling thread.
std::shared_ptr<SelfLogUploader> NewSelfLogUploader(
    std::shared_ptr<types::AdminClient> client, std::string tag, std::string org_id,
    const std::vector<SelfLogUploaderOption>& options = {});

// Stops an instance's backend API client when the instance has no self-log uploader to do it.
// Added to the stop register with priority -1, as the uploader would be.
class AdminClientStopper final : public stopper::Stopper {
 public:
  explicit AdminClientStopper(std::shared_ptr<types::AdminClient> client)
      : client_(std::move(client)) {}
  std::string Name() const override { return "AdminClient"; }
  base::Status Stop() override;

 private:
  std::shared_ptr<types::AdminClient> client_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mv::admin
