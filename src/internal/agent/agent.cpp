#include "internal/agent/agent.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/sprintf.h"
#include "internal/agent/config_text.h"
#include "internal/agent/workflow_outputs.h"
#include "internal/discover/adaptor.h"
#include "internal/discover/master.h"
#include "internal/input/combined/manager.h"
#include "internal/integration/multi_pusher.h"
#include "internal/integration/notifier/multi_notifier.h"
#include "internal/output/cluster_reporter.h"
#include "internal/output/observation_reporter.h"
#include "internal/output/providers.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/runtime/runtime.h"
#include "internal/stat/beater.h"
#include "internal/store/cluster_provider.h"
#include "internal/store/store.h"
#include "pkg/dockerext/client.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::agent {
namespace {

using base::Sprintf;

std::mutex fatal_mu;
FatalFn fatal_fn;

// Ends the process unless a test took the fatal path over; then the caller returns the error.
base::Error Fatal(const std::string& message) {
  FatalFn fn;
  {
    std::lock_guard lock(fatal_mu);
    fn = fatal_fn;
  }
  if (!fn) log::Fatal("%s", message);
  fn(message);
  return base::Error(message);
}

// Stops that outlived their bound and still run on their own tasks.
struct LingeringStops {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

LingeringStops& Lingering() {
  static LingeringStops* l = new LingeringStops();  // never destroyed: tasks may outlive main
  return *l;
}

// A part whose failure to stop is news, not a reason to end the process: a pusher whose peer is
// down cannot deliver its last items, and a reload or stop must go on regardless.
class LoggedStopper final : public stopper::Stopper {
 public:
  explicit LoggedStopper(std::shared_ptr<stopper::Stopper> part)
      : part_(std::move(part)), name_(part_->Name()) {}
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    if (auto st = part_->Stop(); !st) log::Error("%s did not stop cleanly: %v", name_, st.error());
    return base::Ok();
  }

 private:
  const std::shared_ptr<stopper::Stopper> part_;
  const std::string name_;
};

class BoundedStopper final : public stopper::Stopper {
 public:
  BoundedStopper(std::shared_ptr<stopper::Stopper> part, std::chrono::nanoseconds limit)
      : part_(std::move(part)), name_(part_->Name()), limit_(limit) {}
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      base::Status status;
    };
    auto state = std::make_shared<State>();
    {
      std::lock_guard lock(Lingering().mu);
      ++Lingering().running;
    }
    // The task holds the part and the state: a stop that outlives the wait still finishes on
    // live objects, and the process waits for it a while before it ends.
    std::thread([part = part_, state] {
      base::Status st = part->Stop();
      {
        std::lock_guard lock(state->mu);
        state->status = std::move(st);
        state->done = true;
        state->cv.notify_all();
      }
      std::lock_guard lock(Lingering().mu);
      --Lingering().running;
      Lingering().cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_for(lock, limit_, [&] { return state->done; })) {
      log::Warn("%s did not stop within %v; what it had still to deliver may be lost", name_,
                limit_);
      return base::Ok();
    }
    return state->status;
  }

 private:
  const std::shared_ptr<stopper::Stopper> part_;
  const std::string name_;
  const std::chrono::nanoseconds limit_;
};

std::string OrgID(const config::Config& cfg) {
  const char* env = std::getenv("MV_ORG_ID");
  if (env != nullptr && *env != '\0') return env;
  return cfg.OrgID;
}

// Steps 11 to 14: the outputs, thresholds and inputs the workflows pick from, on the instance's
// environment. The outputs made before a failure are in the register.
base::Status BuildOutputs(const config::Config& cfg, InstanceParts& parts) {
  auto& sr = parts.sr;
  const runtime::EnvironmentPtr& env = parts.env;
  auto [notifiers, nerr] = GetNotifierMap(env, cfg.Outputs);
  parts.notifiers = std::move(notifiers);
  // The notifiers made before the failure are stopped with the instance.
  if (!nerr) {
    for (auto& [name, n] : parts.notifiers) sr->Add(n);
    return base::Fail(Sprintf("Failed to initialize output streams. err: %v", nerr.error()));
  }
  auto [pushers, perr] = GetPusherMap(env, cfg.Outputs);
  parts.pushers = std::move(pushers);
  if (!perr) {
    for (auto& [name, n] : parts.notifiers) sr->Add(n);
    for (auto& [name, p] : parts.pushers) {
      if (name != records::kBackendPusherName) sr->Add(p);
    }
    return base::Fail(Sprintf("Failed to initialize output streams. err: %v", perr.error()));
  }
  auto thresholds = GetThresholdMap(cfg.Thresholds);
  if (!thresholds) {
    return base::Fail(Sprintf("Failed to initialize thresholds. err: %v", thresholds.error()));
  }
  parts.thresholds = std::move(*thresholds);
  parts.inputs = cfg.GetInputsMap();
  return base::Ok();
}

// Files with the register, to stop with it (their failures logged), every notifier and every
// pusher but the backend's whose name `stops` takes.
template <typename Stops>
void StopOutputsWithRegister(InstanceParts& parts, Stops stops) {
  for (auto& [name, n] : parts.notifiers) {
    if (stops(name)) parts.sr->Add(loggedStopper(n));
  }
  for (auto& [name, p] : parts.pushers) {
    if (name != records::kBackendPusherName && stops(name)) parts.sr->Add(loggedStopper(p));
  }
}

// The outputs that no workflow this agent runs names have no fan-out to stop them: they stop with
// the instance.
void StopUnnamedOutputs(const config::Config& cfg, InstanceParts& parts) {
  const bool cluster_agent = runtime::IsClusterAgent();
  std::set<std::string, std::less<>> named;
  for (const auto& [name, settings] : cfg.Workflows) {
    if (settings.ClusterAgentOnly != cluster_agent) continue;
    named.insert(settings.Destinations.begin(), settings.Destinations.end());
  }
  StopOutputsWithRegister(parts, [&](const std::string& name) { return !named.contains(name); });
}

// How one workflow of the document is made: built and started (`buildWorkflow`), or checked.
using WorkflowStep = base::Status (*)(const std::string& name,
                                      const config::WorkflowConfig& settings, InstanceParts& parts);

// Step 15: the workflows this agent runs, each with its metrics registry, made by `step`.
base::Status BuildWorkflows(const config::Config& cfg, InstanceParts& parts, WorkflowStep step) {
  const runtime::EnvironmentPtr& env = parts.env;
  auto& sr = parts.sr;
  const bool cluster_agent = runtime::IsClusterAgent();
  bool first = true;
  for (const auto& [name, settings] : cfg.Workflows) {
    if (settings.ClusterAgentOnly != cluster_agent) {
      log::Debug(
          "Skipping workflow %q because agent is marked as cluster agent=%v but workflow is "
          "marked as cluster agent=%v",
          name, cluster_agent, settings.ClusterAgentOnly);
      continue;
    }
    if (auto st = env->services->metrics().AddRegistry(name); !st) {
      return base::Fail(
          Sprintf("failed to add metric registry for workflow %s, err: %v", name, st.error()));
    }
    sr->Add(std::make_shared<metrics::RegistryStopper>("Registry-Stopper-" + name,
                                                       env->services->metrics(), name));
    if (first && parts.archive.reporter) {
      if (auto st = parts.events->Subscribe(std::string(records::kEventAlertTriggered),
                                            parts.archive.reporter.get());
          !st) {
        log::Warn(
            "Archive reporter could not subscribe to %q event. Archive logs will not be flushed "
            "immediately after alerts triggered",
            records::kEventAlertTriggered);
      }
    }
    first = false;
    if (auto st = step(name, settings, parts); !st) return st;
  }
  return base::Ok();
}

// The workflow's notifier: the fan-out over the triggers it names.
base::Result<std::shared_ptr<types::StoppableNotifier>> WorkflowNotifier(
    const config::WorkflowConfig& settings, const std::string& name, const InstanceParts& parts) {
  return GetNotifier(
      settings, name, parts.notifiers, parts.events.get(),
      [env = parts.env](
          const std::string& wf, std::vector<std::shared_ptr<types::StoppableNotifier>> ns,
          types::EventManager* events) -> base::Result<std::shared_ptr<types::StoppableNotifier>> {
        auto m = notifier::NewMultiNotifier(wf, std::move(ns), events, {.env = env});
        if (!m) return base::Fail(m.error());
        return std::shared_ptr<types::StoppableNotifier>(std::move(*m));
      });
}

// The document's parts of a workflow, as `buildWorkflow` makes them but started nowhere: its
// notifier (into the register) and the pipeline definitions of its inputs and rules, which are
// dropped. The errors read as the build's.
base::Status CheckWorkflow(const std::string& name, const config::WorkflowConfig& in_settings,
                           InstanceParts& parts) {
  const config::Config& cfg = *parts.cfg;
  config::WorkflowConfig settings = in_settings;
  settings.Name = name;
  auto notifier = WorkflowNotifier(settings, name, parts);
  if (!notifier) return base::Fail(Sprintf("Failed to get notifier err: %v", notifier.error()));
  parts.sr->Add(*notifier);
  const std::set<uint64_t> shared_ports = discover::portsWithSeveralProtocols(cfg.Sources.Ports);
  auto defs =
      discover::fromWorkflowToPipelineDef(*parts.env, settings, settings.GetSources(parts.inputs),
                                          cfg.ProcessingRules, cfg.Filters, &shared_ports);
  if (!defs) return base::Fail(Sprintf("Failed to start discovery err %v", defs.error()));
  return base::Ok();
}

// What the check builds of a document on `parts` (see `CheckConfig`).
base::Status CheckDocument(const config::Config& cfg, InstanceParts& parts) {
  if (auto st = checkIngesterFactory(cfg.MVSettings); !st) {
    return base::Fail(Sprintf("Failed to initialize archiving, err: %v", st.error()));
  }
  if (auto st = BuildOutputs(cfg, parts); !st) return st;
  // No workflow fan-out delivers here, and the outputs that no workflow names would stay behind:
  // every one stops with the check (a second stop, by a fan-out, does nothing).
  StopOutputsWithRegister(parts, [](const std::string&) { return true; });
  return BuildWorkflows(cfg, parts, CheckWorkflow);
}

base::Status Assemble(const base::ContextPtr& ctx, const config::Config& cfg,
                      const std::string& api_endpoint, const std::string& api_key,
                      const std::string& org_id, bool mv_backend,
                      const runtime::ServicesPtr& services, InstanceParts& parts) {
  auto& sr = parts.sr;

  // Step 5 and 6: the instance's environment and the ingester factory.
  auto initialized =
      initializeRuntime(ctx, *sr, cfg, api_endpoint, api_key, org_id, mv_backend, services);
  if (!initialized) {
    return base::Fail(Sprintf("Failed to initialize agent runtime, err: %v", initialized.error()));
  }
  parts.env = initialized->env;
  parts.archive = initialized->archive;
  const runtime::EnvironmentPtr& env = parts.env;
  auto factory = getIngesterFactory(cfg.MVSettings, sr);
  if (!factory)
    return base::Fail(Sprintf("Failed to initialize archiving, err: %v", factory.error()));

  // Step 7: the stat beater (started in step 16, once every workflow activated its beats), the
  // event bus and the attribute provider.
  stat::BeaterOptions beater_options;
  beater_options.engine_client = [services = env->services] { return services->engine().Client(); };
  beater_options.registries = &env->services->metrics();
  parts.stat_beater = stat::NewBeater(env->settings.Tag, std::move(beater_options));
  parts.attrs = attributes::NewProvider();
  sr->Add(parts.attrs);

  // Steps 8 to 10: the shared machinery of the pipeline engine.
  auto combined = input::combined::NewManager(env->health());
  if (auto started = combined->Start(); !started) return started;
  sr->Add(combined);
  pipeline::ManagerOptions manager_options;
  manager_options.env = env;
  // The histograms of the rules and of the router publish with the instance's services.
  manager_options.builder.histogram_options = {metrics::WithPublisher(env->services->histograms())};
  manager_options.router.histogram_options = manager_options.builder.histogram_options;
  parts.manager = pipeline::NewManager(*factory, combined, parts.attrs, parts.events,
                                       std::move(manager_options));
  parts.manager->Start();
  sr->AddBlocking(parts.manager);
  std::shared_ptr<capture::CaptureFlushWatcher> watcher = capture::NewCaptureFlushWatcher(
      parts.events.get(), parts.attrs,
      {.mode = env->settings.CaptureFlushMode, .admin = env->client, .health = &env->health()});
  if (auto started = watcher->Start(); !started) return started;
  parts.watcher = watcher.get();
  sr->Add(watcher);

  // Steps 11 to 15: the outputs, thresholds and inputs the workflows pick from, and the workflows.
  if (auto st = BuildOutputs(cfg, parts); !st) return st;
  if (auto st = BuildWorkflows(cfg, parts, buildWorkflow); !st) return st;
  StopUnnamedOutputs(cfg, parts);
  // Step 16: the stat beater starts once every workflow has activated its beats.
  sr->Add(parts.stat_beater);
  return parts.stat_beater->Start();
}

}  // namespace

void SetFatalForTest(FatalFn fn) {
  std::lock_guard lock(fatal_mu);
  fatal_fn = std::move(fn);
}

bool WaitForLingeringStops(std::chrono::nanoseconds limit) {
  LingeringStops& l = Lingering();
  std::unique_lock lock(l.mu);
  return l.cv.wait_for(lock, limit, [&] { return l.running == 0; });
}

std::shared_ptr<stopper::Stopper> loggedStopper(std::shared_ptr<stopper::Stopper> part) {
  return std::make_shared<LoggedStopper>(std::move(part));
}

std::shared_ptr<stopper::Stopper> boundedStopper(std::shared_ptr<stopper::Stopper> part,
                                                 std::chrono::nanoseconds limit) {
  return std::make_shared<BoundedStopper>(std::move(part), limit);
}

void mustStop(stopper::StopRegister& sr) {
  if (auto st = sr.Stop(); !st) {
    Fatal(Sprintf("Agent could not be stopped properly, error: %v", st.error()));
  }
}

bool clusteringEnabled(const config::WorkflowConfig& settings, const config::Rule& processors) {
  if (!processors.ClusterRule) return false;
  for (const auto& p : settings.Processors) {
    if (p == processors.ClusterRule->Name) return true;
  }
  return false;
}

void updateStatBeater(const config::Config& /*cfg*/, const config::WorkflowConfig& settings,
                      const std::vector<config::Inputs>& inputs, types::StatBeater* beater) {
  for (const auto& in : inputs) {
    struct Kind {
      bool enabled;
      records::StatBeatType type;
      const char* word;
    };
    const Kind kinds[] = {
        {in.SystemStats.Enabled, records::StatBeatType::kSystem, "system_stats"},
        {in.ContainerStats.Enabled, records::StatBeatType::kContainer, "container_stats"},
        {in.ProcessStats.Enabled, records::StatBeatType::kProcess, "process_stats"},
    };
    for (const auto& k : kinds) {
      if (!k.enabled) continue;
      if (beater == nullptr) {
        log::Info("Stat source %s of workflow %q is not available in this version", k.word,
                  settings.Name);
        continue;
      }
      std::vector<records::ProcessGroup> groups;
      if (k.type == records::StatBeatType::kProcess) {
        groups = discover::convertProcessGroups(in.ProcessStats.ProcessGroups);
      }
      beater->Activate(k.type, settings.Name, groups);
    }
  }
}

base::Status buildWorkflow(const std::string& name, const config::WorkflowConfig& in_settings,
                           InstanceParts& parts) {
  auto& sr = *parts.sr;
  const config::Config& cfg = *parts.cfg;
  config::WorkflowConfig settings = in_settings;
  settings.Name = name;

  const runtime::Environment& env = *parts.env;
  auto st = store::New(parts.attrs, store::NewClusterProvider(env.settings.SentimentWords),
                       {store::WithName(name), store::WithServices(*env.services)});
  sr.Add(st);

  auto notifier = WorkflowNotifier(settings, name, parts);
  if (!notifier)
    return base::Fail(Fatal(Sprintf("Failed to get notifier err: %v", notifier.error())));
  sr.Add(*notifier);

  auto pusher =
      GetPusher(settings, name, parts.pushers,
                [services = env.services](const std::string& wf,
                                          std::vector<std::shared_ptr<types::StoppablePusher>> ps) {
                  return std::shared_ptr<types::StoppablePusher>(
                      integration::NewMultiPusher(wf, std::move(ps), services->metrics()));
                });
  // Stopped last, so that it delivers what the reporters hand it as they stop; within a bound,
  // since peers that do not answer could hold it for longer than the instance may take.
  sr.Add(loggedStopper(boundedStopper(pusher, kPusherStopTimeout)), {stopper::WithPriority(0)});

  const std::vector<config::Inputs> sources = settings.GetSources(parts.inputs);
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = name;
  wc->Notifier = *notifier;
  wc->Pusher = pusher;
  wc->Store = st;
  wc->ThresholdDefs = GetThresholdDefs(settings, parts.thresholds);
  wc->StatBeater = parts.stat_beater;
  wc->ArchiveEnabled = parts.archive.enabled;
  wc->ObservationWriter = parts.archive.writer;
  parts.manager->RegisterWorkflow(wc);
  parts.watcher->RegisterWorkflow(wc);

  auto master = discover::GetWatchMaster(parts.master, sr);
  if (auto added = master->Add(env, settings, parts.manager->Notification(), cfg.ProcessingRules,
                               sources, cfg.Filters, parts.attrs,
                               discover::portsWithSeveralProtocols(cfg.Sources.Ports));
      !added) {
    return base::Fail(Fatal(Sprintf("Failed to start discovery err %v", added.error())));
  }

  auto reporter = output::NewObservationReporter(
      name, pusher, *notifier, std::make_shared<output::StoreMetricProvider<store::Provider>>(st),
      parts.attrs, {output::WithReporterHealth(env.health())});
  sr.Add(reporter);
  if (auto started = reporter->Start(); !started) return started;
  if (clusteringEnabled(settings, cfg.ProcessingRules)) {
    auto cr = output::NewClusterReporter(
        name,
        std::make_shared<output::StoreClusterProvider<store::Provider>>(st, store::ClusterLock()),
        pusher, parts.attrs,
        {output::WithClusterReporterHealth(env.health()),
         output::WithClusterReporterMetrics(env.services->metrics())});
    sr.Add(cr);
    if (auto started = cr->Start(); !started) return started;
  }
  updateStatBeater(cfg, settings, sources, parts.stat_beater.get());
  log::Info("Workflow %q is built", name);
  return base::Ok();
}

base::Status RunConfig(const base::ContextPtr& ctx, const config::Config& cfg,
                       const std::string& api_endpoint, const std::string& api_key, bool mv_backend,
                       runtime::ServicesPtr services) {
  if (services == nullptr) services = runtime::ProcessServices();
  const std::string org_id = OrgID(cfg);
  const std::string tag = cfg.MVSettings.TagString();
  if (mv_backend) {
    log::Debug(
        "RunConfig started with MV api endpoint: %q, api key: %q, orgID: %q, tag: %q, host: %q",
        api_endpoint, maskAPIKey(api_key), org_id, tag, host::HostName());
  } else {
    log::Debug("RunConfig started with MV api disabled, tag: %q, host: %q", tag, host::HostName());
  }
  log::Debug("Running with configuration %s", MaskedConfigText(cfg));

  InstanceParts parts;
  parts.events = std::make_shared<event::Manager>();
  parts.sr = std::make_shared<stopper::StopRegister>(std::string(kRunConfigRegister),
                                                     kRunConfigStopTimeout);
  parts.cfg = &cfg;
  if (auto st = Assemble(ctx, cfg, api_endpoint, api_key, org_id, mv_backend, services, parts);
      !st) {
    mustStop(*parts.sr);
    // An instance told to stop while it was still being assembled (a reload or SIGTERM cancels
    // its requests to the backend) has not failed: the runner must not end the process for it.
    if (ctx->Done()) {
      log::Debug("context is done while assembling so returning from RunConfig: %v", st.error());
      return base::Ok();
    }
    return st;
  }
  log::Info("Configuration loaded and running");
  ctx->Wait();
  log::Info("context is done so returning from RunConfig");
  mustStop(*parts.sr);
  return base::Ok();
}

base::Status CheckConfig(const config::Config& cfg, const std::string& api_endpoint,
                         const std::string& api_key) {
  InstanceParts parts;
  parts.events = std::make_shared<event::Manager>();
  parts.sr = std::make_shared<stopper::StopRegister>(std::string(kCheckConfigRegister),
                                                     kRunConfigStopTimeout);
  parts.cfg = &cfg;
  // Services of its own, which go with the check: what it builds registers its health and
  // metrics and holds its names there, not where the running instance does.
  parts.env = runtime::NewEnvironment(runtimeConfig(cfg, api_endpoint, api_key, OrgID(cfg)),
                                      nullptr, nullptr, runtime::OwnServices());
  base::Status checked = CheckDocument(cfg, parts);
  if (auto st = parts.sr->Stop(); !st) {
    log::Warn("What the check of the new configuration built did not stop cleanly: %v", st.error());
  }
  return checked;
}

}  // namespace mv::agent
