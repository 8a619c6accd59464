// The batched log pusher: ships raw log lines (not statistics) to a workflow's pushers.
//
// Each log's text (its raw data, or one field of it) is written to an uncompressed writer, which
// keeps it as a text observation; the buffer goes to the pusher's `BatchPush` as one batch (one
// group with the definition's attributes) when it reaches the maximum size, on every flush tick,
// and once more at `Stop`. The log forwarder of a workflow and the security rule pipes use it. Logs
// with an empty text are not buffered: they add no bytes and would otherwise pile up unsent. A
// failed push is logged and the batch dropped (the pushers retry on their side); dropped batches
// are counted.
//
// Delivery (pkg/delivery): the buffer holds the tickets of the file reads its lines came from and
// carries them into `BatchPush`; the pushers that queue the batch take their own holds, so a read
// counts as delivered once every destination of the fan-out sent its copy (a pusher that sends on
// the caller's task: once `BatchPush` returned). A batch refused at the stop is read again by the
// next reader; one refused while running is dropped as before.
//
// Thread-safety: `Process` runs on the owning pipe's task; the ticks run on the pusher's own
// thread. One lock guards the buffer and is held while a batch is pushed, so batches leave in
// order and a slow `BatchPush` holds back the pipe, as a direct hand-over would. `Start` and
// `Stop` may come from any task; `Stop` is called once the pipe no longer calls `Process`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/output/uncompressed_writer.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/delivery/delivery.h"
#include "pkg/metrics/counter.h"

namespace mv::logprocessors {

class LogBufferedPusher;
using LogBufferedPusherOption = std::function<void(LogBufferedPusher&)>;

// Buffers the named field's text instead of the raw data (a missing field reads as empty).
LogBufferedPusherOption WithDataFromField(std::string field_name);
// The clock of the flush ticks and of the entries' timestamps (tests use a fake one).
LogBufferedPusherOption WithPusherClock(base::Clock& clock);

class LogBufferedPusher final : public ptypes::LogProcessor {
 public:
  static constexpr std::chrono::seconds kDefaultFlushInterval{60};

  // Named "<name>-buffered-pusher". A flush interval of 0 means 60 s.
  LogBufferedPusher(const std::string& name, ptypes::LogBufferedPusherDef def,
                    std::shared_ptr<types::Pusher> pusher,
                    const std::vector<LogBufferedPusherOption>& options = {});
  // Stops (and so flushes) when still running.
  ~LogBufferedPusher() override;

  std::string Name() const override { return name_; }
  // Buffers the log's text and goes on; before `Start` and after `Stop` returns the error
  // "pusher is not in running state" and the log goes on unbuffered.
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  bool Replays() const override { return true; }
  base::Status Start(ptypes::LogPipeHead& head) override;
  // Ends the ticks and hands what is buffered to the pusher before it returns. The pusher stays
  // stopped.
  base::Status Stop() override;

  // Batches whose push failed (and which were dropped).
  double ErrorCount() const { return error_count_->Get(); }
  const std::string& data_field_name() const { return data_field_name_; }
  // Flush ticks fully handled so far; lets tests wait for the pusher's thread without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  friend LogBufferedPusherOption WithDataFromField(std::string field_name);
  friend LogBufferedPusherOption WithPusherClock(base::Clock& clock);

  void Run();
  void FlushLocked();
  std::shared_ptr<health::Health> HealthView() const;

  const std::string name_;
  const ptypes::LogBufferedPusherDef def_;
  const std::shared_ptr<types::Pusher> pusher_;
  std::string data_field_name_;
  base::Clock* clock_;
  RunningFlag running_;
  bool finished_ = false;  // under life_mu_
  std::mutex life_mu_;
  const std::shared_ptr<metrics::Counter> error_count_;

  std::mutex mu_;  // the buffer; held across BatchPush so that batches keep their order
  std::unique_ptr<output::UncompressedWriter> writer_;
  delivery::Holds holds_;  // the delivery tickets of the buffered lines

  std::atomic<uint64_t> ticks_handled_{0};
  base::Chan<bool> stop_{0};
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread thread_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<LogBufferedPusher> NewLogBufferedPusher(
    const std::string& name, int64_t max_size,
    std::shared_ptr<const records::ObservationAttributes> attributes,
    std::chrono::nanoseconds flush_interval, std::shared_ptr<types::Pusher> pusher,
    const std::vector<LogBufferedPusherOption>& options = {});

}  // namespace mv::logprocessors
