// TailerBase: the lifecycle every input kind's tailer shares, so that a kind holds only how it
// reads its source.
//
// The frame owns the running flag (a second `Start` or `Stop` does nothing), the source's
// ingester as far as stopping it goes, the health registration and the name. A kind supplies
// its steps as hooks and the frame runs them in one order:
//
//   Start: StartTasks, then the health function is registered under `Name()`. A failed
//          StartTasks leaves nothing running: the flag is turned back off and nothing is
//          registered, so a later `Stop` does nothing.
//   Stop:  EndProducer, the ingester's stop when `kAfterProducer`, EndTasks, the ingester's stop
//          when `kAfterTasks`, the health function withdrawn, then Stopped.
//
// `kAfterProducer` suits a kind whose remaining tasks may wait inside Ingest for pipes that have
// already ended: the ingester's stop makes them give up, so they can take their own stop.
// `kAfterTasks` suits a kind whose tasks may still be handing records on until they are joined.
//
// The health function is held through `health::Registration`, so a tailer that stops after a
// newer one of the same name (the next instance's) started leaves that one's entry in place. It
// goes into the process's registry unless the maker named the instance's (`ReportHealthTo`).
//
// A kind's destructor calls `Stop()` itself: the hooks use the kind's members, which are gone by
// the time this frame's destructor runs.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. `Health` and `running` may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/running_flag.h"
#include "internal/input/tailer.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"

namespace mv::input {

// Where in `Stop` the frame stops the source's ingester.
enum class IngesterStop {
  kAfterProducer,  // between EndProducer and EndTasks
  kAfterTasks,     // after EndTasks
};

struct TailerFrame {
  std::string name;  // `Name()`: the health name
  std::shared_ptr<types::Ingester> ingester;
  IngesterStop ingester_stop = IngesterStop::kAfterProducer;
  bool health = true;  // false: the kind reports no health
};

class TailerBase : public Tailer {
 public:
  ~TailerBase() override;
  TailerBase(const TailerBase&) = delete;
  TailerBase& operator=(const TailerBase&) = delete;

  base::Status Start() final;
  // Always succeeds: a failed ingester stop is logged (`IngesterStopFailed`).
  base::Status Stop() final;

  std::string Name() const final { return name_; }
  // The registry `Start` registers the health function in (its instance's; the process's until
  // this is called). Called before `Start`; `registry` outlives the tailer.
  void ReportHealthTo(health::Registry& registry) { registry_ = &registry; }
  // By default "ok" with "running" and "component"; kinds with figures of their own add them to
  // `HealthView()`.
  virtual std::shared_ptr<health::Health> Health() const;
  bool running() const { return running_.On(); }

 protected:
  explicit TailerBase(TailerFrame frame);

  // Starts the kind's tasks; on an error nothing of the kind may be left running.
  virtual base::Status StartTasks() = 0;
  // Tells the producer to end, and waits for it where the stop order asks.
  virtual void EndProducer() = 0;
  // Ends and joins the tasks that are left, and releases what they used.
  virtual void EndTasks() {}
  // The kind's last step, once its health function is withdrawn; where it logs its stop.
  virtual void Stopped() {}
  // Logs a failed ingester stop.
  virtual void IngesterStopFailed(const base::Error& err);

  // The view every kind's health starts from: `status`, "running" and "component" ("tailer").
  std::shared_ptr<health::Health> HealthView(std::string_view status = health::kStatusOK) const;

 private:
  void StopIngester();

  const std::string name_;
  const std::shared_ptr<types::Ingester> ing_;
  const IngesterStop ingester_stop_;
  const bool report_health_;
  health::Registry* registry_ = &health::DefaultRegistry();
  base::RunningFlag running_;
  health::Registration health_;
};

}  // namespace mv::input
