// The demo tailer: lets the agent run with no real source by making web-server access lines at a
// set pace, with bursts of server-error (status 500) lines at random moments.
//
// A generator task makes one "apache_combined_simple" line per pause and, once the next burst
// time has passed, a burst of error lines before that pass's regular line; a forwarding task
// frames each line and hands it to the source's ingester. The next burst comes a uniform
// [0, interval) plus half the interval after the previous one ends. A burst holds at least the
// burst count of lines: the stop test "sent < count + U[0, count)" is drawn anew each time. A
// burst interval or count of zero or below means no bursts.
//
// The pause and a send to the full queue give way to `Stop`, so stopping never waits out a long
// pause. All waits run on the injected clock.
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
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/line/separator.h"
#include "records/source.h"

namespace mv::input::demo {

inline constexpr size_t kQueueSize = 1000;

struct TailerOptions {
  // Where pauses and burst times are read. Null: the real clock.
  base::Clock* clock = nullptr;
};

// One server-error access line: the regular demo line with its status fixed at 500.
std::string NewErrorLog(base::SysTime now);

// Its health name is "<source id>|tailer".
class Tailer : public TailerBase {
 public:
  Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options = {});
  ~Tailer() override;

  // Lines put on the queue so far; lets tests wait for a pass without sleeping.
  uint64_t linesQueued() const { return lines_queued_.load(); }

 private:
  base::Status StartTasks() override;
  // Ends the generator; the ingester stops before the forwarding task, so that a forwarding task
  // waiting in Ingest for a router that has already ended gives up and can take its stop.
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;

  void run();
  // Puts one line on the queue; false when a stop came first.
  bool send(std::string line);
  void forward();

  base::Chan<std::string> data_{kQueueSize};
  std::shared_ptr<types::Ingester> ing_;
  base::Chan<bool> stop_run_{0};
  base::Chan<bool> stop_forward_{0};
  const records::SourceDef def_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  std::shared_ptr<line::Separator> line_separator_;
  base::Clock& clock_;
  std::atomic<uint64_t> lines_queued_{0};
  base::NamedThread generator_;
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceDemo;

// Never fails; the result form matches the other kinds' constructors.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::demo
