/*
 * Two threads share one queue: the watch thread fills it from the cluster, and the forwarding
 * thread turns what it takes out into messages for the ingester. Both end when the tailer's
 * context is cancelled, and each reports its end on its own channel. EndProducer has to run before
 * EndTasks, because it cancels the context that the forwarding thread waits on.
 */
#include "internal/input/k8sevent/tailer.h"

#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/log/log.h"

namespace mv::input::k8sevent {

// The base takes a copy of ing, so the pointer can still be moved into ing_. src_name_ reads def_
// rather than the moved-from def, which works because def_ is declared before it.
Tailer::Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({base::Sprintf("%s-%s", def.Name(), "tailer"), ing, IngesterStop::kAfterTasks}),
      ing_(std::move(ing)),
      ctx_(base::WithCancel(options.clock != nullptr ? base::Background(*options.clock)
                                                     : base::Background())),
      clients_(options.clients != nullptr ? *options.clients : k8sext::ProcessClients()),
      def_(std::move(def)),
      src_name_(def_.Name()) {}

// Stopped here because the base destructor could no longer reach these overrides or the members
// the threads use.
Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  auto client = clients_.Watch();
  if (!client) {
    return base::Fail(base::Errorf("failed to get k8s api client, err: %v", client.error()));
  }
  // Set before either thread exists, so that one ending at once cannot take the count below zero.
  tasks_running_.store(2);
  watcher_ = base::NamedThread("k8sevent-watch", [this, c = std::move(*client)] {
    c->WatchEvents(ctx_.ctx, events_, watch_stopped_);
    tasks_running_.fetch_sub(1);
  });
  forwarder_ = base::NamedThread("k8sevent-fwd", [this] {
    forward();
    tasks_running_.fetch_sub(1);
  });
  log::Info("K8s event tailer started");
  return base::Ok();
}

void Tailer::EndProducer() {
  ctx_.cancel();
  (void)watch_stopped_.Recv();
}

void Tailer::EndTasks() {
  (void)forward_stopped_.Recv();
  watcher_.join();
  forwarder_.join();
}

void Tailer::Stopped() { log::Info("K8s event tailer stopped"); }

void Tailer::forward() {
  const base::ContextPtr& ctx = ctx_.ctx;
  std::optional<k8sext::WatchedEventPtr> ev;
  base::Select sel;
  sel.Recv(events_, &ev);
  const int k_done = sel.Done(ctx);
  // The end of the context is looked at first, so that no queued event is ingested once Stop
  // has begun.
  while (!ctx->Done()) {
    if (sel.Wait() == k_done) break;
    // The context may have ended during the wait, so it is checked again before ingesting.
    if (!ev || *ev == nullptr || ctx->Done()) continue;
    log::Trace("Got event: %v", **ev);
    ilog::Message msg;
    msg.ID = src_name_;
    msg.Object = std::move(*ev);
    msg.ObjectType = std::string(kObjectType);
    ev.reset();
    ing_->Ingest(std::move(msg));
  }
  (void)forward_stopped_.Send(k8sext::Empty{});
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  return std::make_unique<Tailer>(std::move(def), std::move(ing), options);
}

}  // namespace mv::input::k8sevent
