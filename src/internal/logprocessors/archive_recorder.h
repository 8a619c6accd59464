// The archive recorder: writes every raw line of a source group as one JSON archive record into
// the workflow's archive writer, whose buffer the archive reporter compresses and uploads.
//
// The record's keys, in order and each left out when empty or zero: "timestamp" (Unix ms at
// writing), "tag", "host", "source_type", "source_name" (the source's short name), "raw". Text is
// escaped as the system's JSON writer does ("<", ">", "&" as \u003c, \u003e, \u0026), and bytes
// that are not valid UTF-8 become U+FFFD, so a binary line never breaks the record.
//
// The health view turns "nok" when more than a tenth of the last minute's records failed.
// Thread-safety: `Process` runs on the source-level pipe's task only (it reuses one buffer);
// the health view may run on another task: the counters are thread-safe and the last error is
// kept under a lock. The writer guards itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/metrics/counter.h"
#include "records/source.h"

namespace mv::logprocessors {

struct ArchiveRecorderOptions {
  base::Clock* clock = nullptr;          // stamps the records; default the real clock
  base::TimerService* timers = nullptr;  // turns the one-minute counters; default the shared
};

class ArchiveRecorder final : public ptypes::LogProcessor {
 public:
  static constexpr double kMaxRecentErrorShare = 0.1;

  using Options = ArchiveRecorderOptions;

  // Named "<source id>-archive-recorder".
  ArchiveRecorder(const records::SourceDef& source, std::shared_ptr<types::ObservationsWriter> wr,
                  Options options = {});
  ~ArchiveRecorder() override;

  std::string Name() const override { return name_; }
  // Writes the record; a write failure is counted, kept as the last error and returned in the
  // result, and the log goes on.
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  bool Replays() const override { return true; }
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  // The JSON text of the record of `raw` stamped `unix_ms`, appended to `out`.
  void AppendRecord(std::string* out, std::string_view raw, int64_t unix_ms) const;
  std::shared_ptr<health::Health> HealthView() const;

 private:
  void KeepTrack(const base::Status& st);

  const std::string name_;
  const std::shared_ptr<types::ObservationsWriter> wr_;
  const records::SourceDef source_;
  const std::string src_name_;
  base::Clock& clock_;
  RunningFlag running_;
  const std::shared_ptr<metrics::Counter> err_count_;
  const std::shared_ptr<metrics::Counter> success_count_;
  const std::shared_ptr<metrics::Counter> recent_err_count_;
  const std::shared_ptr<metrics::Counter> recent_success_count_;
  mutable std::mutex err_mu_;
  std::optional<base::Error> last_err_;
  std::string scratch_;  // the record being written; only the pipe's task touches it
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<ArchiveRecorder> NewArchiveRecorder(const records::SourceDef& source,
                                                    std::shared_ptr<types::ObservationsWriter> wr,
                                                    ArchiveRecorderOptions options = {});

}  // namespace mv::logprocessors
