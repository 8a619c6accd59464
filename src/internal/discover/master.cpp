/*
 * Turns a workflow's configuration into pipeline operations and keeps one live master per instance
 * slot. GetWatchMaster reuses the slot's master or builds one with its own stop register. Add then
 * walks the workflow's definitions in order, sending some straight to the output channel and
 * giving the rest to watchers that send later. The stop register holds the master and its
 * watchers, so stopping the instance reaches them all.
 */
#include "internal/discover/master.h"

#include <set>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "internal/discover/adaptor.h"
#include "pkg/log/log.h"

namespace mv::discover {

namespace {

// Sources that come and go: their definitions go to watchers. Every other type is sent at once.
bool IsWatched(std::string_view type) {
  return type == records::kSourceFile || type == records::kSourceK8s ||
         type == records::kSourceDocker || type == records::kSourceECS;
}

}  // namespace

std::shared_ptr<WatchMaster> GetWatchMaster(std::shared_ptr<WatchMaster>& current,
                                            stopper::StopRegister& instance) {
  if (current != nullptr && !current->Stopped()) {
    log::Debug("Returning existing watch master: %v", current->Name());
    return current;
  }
  log::Debug("Initialized WatchMaster");
  auto sr = std::make_shared<stopper::StopRegister>(std::string(kWatchMasterName),
                                                    kWatchMasterStopTimeout);
  instance.AttachChild(sr);
  current = std::make_shared<WatchMaster>(sr);
  // This lets the register's stop reach the master and set stopped_, which makes the next call
  // with this slot build a new one.
  sr->Add(current);
  return current;
}

WatchMaster::WatchMaster(std::shared_ptr<stopper::StopRegister> sr) : sr_(std::move(sr)) {}

base::Status WatchMaster::Stop() {
  // exchange returns the old value, so the line is logged once however often Stop runs.
  if (!stopped_.exchange(true)) log::Debug("WatchMaster stopped");
  return base::Ok();
}

base::Status WatchMaster::Add(const runtime::Environment& env,
                              const config::WorkflowConfig& workflow,
                              const base::Chan<records::PipelineOp>& output,
                              const config::Rule& rules, const std::vector<config::Inputs>& bundles,
                              const std::vector<config::Filter>& filters,
                              std::shared_ptr<attributes::Provider> attrs,
                              const std::set<uint64_t>& shared_ports) {
  auto defs = fromWorkflowToPipelineDef(env, workflow, bundles, rules, filters, &shared_ports);
  if (!defs) return std::unexpected(defs.error());
  if (log::TraceOn()) log::Trace("discover.Watchmaster.Add pipelineDefs: %+v", *defs);

  // Works on a copy, so the defaults filled in below, such as this env's services, do not carry
  // over to a later call.
  watcher::WatcherOptions watcher_options = watcher_options_;
  if (watcher_options.table == nullptr) watcher_options.table = table_;
  if (watcher_options.services == nullptr) watcher_options.services = env.services.get();
  for (records::PipelineDef& def : *defs) {
    const records::SourceDef& src = def.Source;
    if (!IsWatched(src.Type)) {
      records::PipelineOp op;
      // Moves the definition into the base part of op. src refers into def, so it must not be read
      // after this.
      static_cast<records::PipelineDef&>(op) = std::move(def);
      op.Operation = "Add";
      if (auto sent = output.Send(std::move(op)); !sent) return sent;
      continue;
    }
    if (src.Type == records::kSourceFile || src.Type == records::kSourceK8s) {
      log::Trace("discover.Watchmaster.Add sourceType:%s, source:%s group:%s wf:%s", src.Type,
                 src.Name(), src.GroupID(), workflow.Name);
    }
    // Workflows with the same group and source get one shared watcher, so the steps below may run
    // again on a watcher that has already started.
    auto w = watcher::NewWatcher(src, watcher_options);
    if (!w) {
      return base::Fail(base::Sprintf("unable to get watcher for sourceDef %+v err: %v",
                                      src.PlusString(), w.error().message()));
    }
    (*w)->AddRuleDef(workflow.Name, def.Rule, output, attrs, def.Filter);
    if (auto sr = sr_.lock()) sr->AddBlocking(*w);
    (*w)->Start();
  }
  return base::Ok();
}

}  // namespace mv::discover
