// The Kubernetes events tailer: watches the event stream of the cluster the agent runs in and
// hands each new event on as a message that carries the decoded event as its object.
//
// Built by the tailer factory for the "K8sEvent" source. `Start` gets the process-wide watch
// client (no client, for example outside a cluster: `Start` fails and nothing runs), then runs a
// watch task (`WatchEvents` of the client: one stream after another, 180 s apart, events newer
// than the stream's opening) feeding a queue of 100 events, and a forwarding task that ingests
// one message per event: `Object` the event (a `k8sext::WatchedEventPtr`), `ObjectType`
// "k8s_event", no `Data`. Both tasks run until the tailer's context is cancelled.
//
// `Stop` cancels the context and waits for both tasks to report their end before it stops the
// ingester, so the ingester is never stopped while the forwarding task is inside `Ingest`; events
// still queued then are dropped.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/k8sext/client.h"
#include "records/source.h"

namespace mv::input::k8sevent {

inline constexpr size_t kQueueSize = 100;
inline constexpr std::string_view kObjectType = "k8s_event";

struct TailerOptions {
  // The clock of the tailer's context: the watch's pauses and its "newer than" moment. Null: the
  // real clock.
  base::Clock* clock = nullptr;
  // The agent's API clients (its services'); the process's when null.
  k8sext::Clients* clients = nullptr;
};

// Its health name is "<source id>-tailer". `Start` fails with "failed to get k8s api client, err:
// %v" when there is no watch client; then no task runs.
class Tailer : public TailerBase {
 public:
  Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options);
  ~Tailer() override;

  // Events waiting in the queue; lets tests see it fill without sleeping.
  size_t queuedEvents() const { return events_.Len(); }
  bool tasksRunning() const { return tasks_running_.load() != 0; }

 private:
  base::Status StartTasks() override;
  void EndProducer() override;
  // Waits for both tasks; the ingester is stopped only then, since the forwarding task may be
  // inside Ingest until it reports.
  void EndTasks() override;
  void Stopped() override;

  void forward();

  base::Chan<k8sext::WatchedEventPtr> events_{kQueueSize};
  const std::shared_ptr<types::Ingester> ing_;
  base::Chan<k8sext::Empty> forward_stopped_{0};
  base::Chan<k8sext::Empty> watch_stopped_{0};
  base::ContextAndCancel ctx_;
  k8sext::Clients& clients_;
  const records::SourceDef def_;
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  std::atomic<int> tasks_running_{0};
  base::NamedThread watcher_;
  base::NamedThread forwarder_;
};

// The source type whose tailer `NewTailer` makes; its row in the tailer factory's table.
inline constexpr std::string_view kTailerType = records::kSourceK8sEvent;

// Never fails; the result form matches the other kinds' constructors. Contacts nothing.
base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::k8sevent
