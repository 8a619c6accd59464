// The Windows event-log tailer: follows one event-log channel and hands each new event on as one
// line of text.
//
// Built by the tailer factory for "WinEvent" sources (one per configured channel). `Start` makes
// and opens a reader for the channel with no saved position; a producer task reads it once per
// second (at most 1024 records a read, records more than 4 s old skipped, the end of the channel
// no error) and puts the records on a queue of 4096; a forwarding task turns each record into its
// text (`recordToString`) and hands it, unframed, to the ingester. No position is kept between
// runs: events logged while no tailer runs are not read. No health function is registered.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/windows/eventlog.h"
#include "internal/ilog/message.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "records/source.h"

namespace mv::input::winevent {

inline constexpr size_t kQueueSize = 4096;
inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr int kBatchReadSize = 1024;
inline constexpr std::chrono::seconds kIgnoreOlder{4};

struct TailerOptions {
  // Where the polls are timed. Null: the real clock.
  base::Clock* clock = nullptr;
  // Where readers come from. Null: the process-wide event log.
  base::EventLogs* logs = nullptr;
  std::chrono::nanoseconds poll_interval = kPollInterval;
};

// The text of one event: "<time> <log> {"channel":"<channel>"} {"eventId":<id>} <host>
// <message>\n", absent fields as %!s(<nil>).
std::string recordToString(const base::EventRecord& rec);

// It reports no health and has no name. `Start` makes and opens the channel's reader (its failure
// is returned and nothing starts), then starts both tasks; `Stop` ends the producer, closes the
// reader, ends the forwarding task and stops the ingester.
class Tailer : public TailerBase {
 public:
  Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
         TailerOptions options);
  ~Tailer() override;

  const std::string& path() const { return path_; }
  // Reads done and records forwarded so far; lets tests wait without sleeping.
  uint64_t readsDone() const { return reads_done_.load(); }
  uint64_t recordsForwarded() const { return records_forwarded_.load(); }

 private:
  base::Status StartTasks() override;
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;
  void IngesterStopFailed(const base::Error& err) override;

  void poll();
  void forward();

  base::Chan<base::EventRecord> record_{kQueueSize};
  std::unique_ptr<base::EventLog> event_log_;
  const std::shared_ptr<types::Ingester> ing_;
  base::Chan<bool> stop_poll_{0};
  base::Chan<bool> stop_forward_{0};
  const std::string path_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  base::Clock& clock_;
  base::EventLogs& logs_;
  const std::chrono::nanoseconds poll_interval_;
  std::atomic<uint64_t> reads_done_{0};
  std::atomic<uint64_t> records_forwarded_{0};
  base::NamedThread poller_;
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceWinEvent;

// Never fails; the result form matches the other kinds' constructors.
base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::winevent
