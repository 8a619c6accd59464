// The container log tailer: follows the output of one running container through the engine's
// logs request and hands each record to the source's ingester.
//
// Built by the tailer factory for "Docker" sources that container discovery finds. One read task
// asks the engine for the container's standard output and error since the moment it asks, with
// follow on, takes the frames apart (a container with a terminal sends plain bytes), cuts the
// bytes into records (plain lines, or the source's line pattern) and ingests a copy of each, one
// at a time, so that a slow pipeline holds the stream.
//
// When the stream ends while the tailer runs (the container stopped or restarted), the task asks
// again 1 s later for what was written since the end; a failed request is counted, logged and
// tried again after a growing pause (1 s doubling up to 30 s). A record longer than 65536 bytes is
// handed on in pieces of 65536 bytes, counted and logged. `Stop` aborts a pending request or open
// stream and waits for the read task, so nothing is ingested after it returns.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/docker/stream.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/bufioext/scanner.h"
#include "pkg/dockerext/client.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "records/source.h"

namespace mv::input::docker {

inline constexpr std::chrono::seconds kReconnectDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
// Above this many errors in ten minutes the tailer reports "nok".
inline constexpr double kMaxRecentErrors = 5;

struct TailerOptions {
  // Where the "since" times and the pauses before asking again are read. Null: the real clock.
  base::Clock* clock = nullptr;
  // Null: the process-wide engine client.
  std::shared_ptr<dockerext::EngineClient> client;
  std::chrono::nanoseconds reconnect_delay = kReconnectDelay;
  std::chrono::nanoseconds max_retry_delay = kMaxRetryDelay;
};

// The split function for a line pattern: the pattern's record split, or plain lines when the
// pattern is empty or does not compile (with a warning).
bufioext::SplitFunc GetSplitFunc(const std::string& pattern);

// Its health name is "<source id>|tailer".
class Tailer : public TailerBase {
 public:
  Tailer(records::SourceDef def, std::shared_ptr<dockerext::EngineClient> cli,
         std::shared_ptr<types::Ingester> ing, TailerOptions options);
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;

  const std::string& ContainerID() const { return container_id_; }
  // Log requests that reached the engine or failed so far; lets tests wait without sleeping.
  uint64_t streamsEnded() const { return streams_ended_.load(); }

 private:
  base::Status StartTasks() override;
  // Aborts the pending request or open stream. The ingester is stopped next, before the read
  // task is awaited, so that a task waiting in Ingest for a router that has already ended gives
  // up.
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;

  void read();
  // One logs request and its stream; true when the stream was open (the request succeeded).
  bool readStream(base::SysTime since);
  void trackErr();
  // Ingests one record; fails once the tailer is stopping.
  base::Status emit(std::string_view record, bool piece);

  const std::string container_id_;
  const std::shared_ptr<dockerext::EngineClient> cli_;
  const std::shared_ptr<types::Ingester> ing_;
  const records::SourceDef def_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;
  base::Clock& clock_;
  const std::chrono::nanoseconds reconnect_delay_;
  const std::chrono::nanoseconds max_retry_delay_;
  // Cancelled by Stop: aborts the pending request or open stream and the pauses between them.
  base::ContextAndCancel stop_ctx_;
  std::atomic<uint64_t> streams_ended_{0};
  // Read-task state.
  struct {
    bool in_long_record = false;
  } reader_state_;
  StreamReader stream_;
  base::NamedThread reader_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceDocker;

// Fails with the engine client's error when there is none.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::docker
