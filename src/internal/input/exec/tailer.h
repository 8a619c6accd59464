// The command tailer: runs a local command line on a fixed period and hands each non-blank line
// of its output, as a record, to the source's ingester.
//
// Built by the tailer factory for "Exec" sources. The command line is split at every single blank
// (no quoting: two blanks give an empty argument) and the source's script, when set, is appended
// whole as the last argument; the program is looked up in the search path when it names no
// directory. Standard output and standard error share one pipe, so the output keeps the order in
// which the program wrote it. The first run comes one interval after `Start`; runs never overlap,
// and a run that outlasts the interval is followed at once by one more (missed ticks beyond one
// are dropped). A failed run (not started, or a non-zero status) is counted and logged with its
// output, which goes no further.
//
// The program gets the agent's environment without the variables that hold the agent's own
// credentials (base::ChildEnv), and none of the agent's descriptors but its standard streams.
//
// Each run is a process group of its own. It has no time limit unless the options set one (a run
// that lasts longer than the interval is followed at once by the next); with one, a run still
// going at the limit is ended like a stopped one, with a warning, and counted as a failed run; its
// output is dropped and the next run follows at once. A run's output is bounded: a line longer
// than the record bound (64 KiB) is cut into records of that size, and what a run writes past the
// output bound (16 MiB) is read and dropped, with a warning; the records made of what was kept are
// ingested as usual.
// `Stop` ends a run in progress: SIGTERM to the group, then SIGKILL once the grace (5 s) has
// passed; the output of an interrupted run is not ingested.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/line/separator.h"
#include "pkg/metrics/counter.h"
#include "records/source.h"

namespace mv::input::exec {

inline constexpr size_t kQueueSize = 1000;
// How long a run that `Stop` interrupts gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kKillGrace{5};
// The longest record a run's output gives: the bound of the agent's other stream inputs.
inline constexpr size_t kMaxRecordSize = 64 * 1024;
// The most of one run's output that is kept.
inline constexpr size_t kMaxRunOutput = 16 * 1024 * 1024;

struct TailerOptions {
  // Where the runs are timed and the grace after SIGTERM is measured. Null: the real clock.
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds kill_grace = kKillGrace;
  // How long a run may last before it is ended; not positive: as long as it takes.
  std::chrono::nanoseconds time_limit{0};
  size_t max_record = kMaxRecordSize;  // 0: kMaxRecordSize
  size_t max_output = kMaxRunOutput;   // 0: kMaxRunOutput
};

// The words of one run: `command` split at every single blank, then `script` whole when set.
std::vector<std::string> CommandWords(const std::string& command, const std::string& script);

// Its health name is "<source id>|tailer". `Stop` ends a run in progress (its output is dropped),
// both tasks, then stops the ingester and withdraws the health function.
class Tailer : public TailerBase {
 public:
  Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options);
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;

  // Runs ended (whatever their outcome) and outputs forwarded so far; lets tests wait without
  // sleeping.
  uint64_t runsDone() const { return runs_done_.load(); }
  uint64_t outputsForwarded() const { return outputs_forwarded_.load(); }
  // The process id (and group id) of the run in progress; 0 between runs.
  int runningPid() const { return running_pid_.load(); }
  // Runs ended at the time limit, and runs whose output went past the output bound.
  uint64_t timeLimitsHit() const { return time_limits_hit_.load(); }
  uint64_t outputLimitsHit() const { return output_limits_hit_.load(); }
  std::chrono::nanoseconds timeLimit() const { return time_limit_; }

 private:
  struct Outcome {
    std::string output;
    std::optional<base::Error> err;
    bool interrupted = false;  // by Stop
    bool timed_out = false;    // at the time limit
    bool truncated = false;    // output past the output bound was dropped
  };

  base::Status StartTasks() override;
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;

  void run();
  void forward();
  Outcome executeCommand();
  // Waits for the child `pid` whose combined output arrives on `out_fd`; closes `out_fd`.
  Outcome collect(int pid, int out_fd);
  void wake() const;
  void drainWake() const;

  base::Chan<std::string> data_{kQueueSize};
  const std::shared_ptr<types::Ingester> ing_;
  base::Chan<bool> stop_run_{0};
  base::Chan<bool> stop_forward_{0};
  const records::SourceDef def_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;
  std::shared_ptr<line::Separator> line_separator_;
  base::Clock& clock_;
  const std::chrono::nanoseconds kill_grace_;
  const std::chrono::nanoseconds time_limit_;
  const size_t max_record_;
  const size_t max_output_;
  // Set by Stop before it waits for the producer; a run seeing it ends its process group.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> kill_due_{false};
  // Set by the time-limit timer of the run in progress.
  std::atomic<bool> over_time_{false};
  // A pipe whose read end wakes a run's wait for output: written by Stop and the grace timer.
  int wake_fds_[2] = {-1, -1};
  std::atomic<int> running_pid_{0};
  std::atomic<uint64_t> runs_done_{0};
  std::atomic<uint64_t> outputs_forwarded_{0};
  std::atomic<uint64_t> time_limits_hit_{0};
  std::atomic<uint64_t> output_limits_hit_{0};
  base::NamedThread runner_;
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceExec;

// Fails when the source's interval is not positive.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::exec
