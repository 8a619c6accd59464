/*
 * Runs the agent as a succession of instances: a document is fetched, its instance runs on a
 * thread of its own, and a poller thread looks for a changed document to replace it with. The
 * initialisation sequence comes first, because it completes the settings and builds the
 * configuration handler that both the runner and the poller then use. The runner loop waits on its
 * context, the instance's end signal and the poll results, and stops the old instance before it
 * starts the next. At the end it takes down the poller, the backend link and the position saver,
 * in that order, and answers on the done signal last.
 */
#include "internal/program/runner.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "config/registry_values.h"
#include "internal/admin/client.h"
#include "internal/agent/agent.h"
#include "internal/input/file/positions.h"
#include "pkg/log/log.h"
#include "pkg/tlsext/tls.h"

#ifndef MV_FALLBACK_API_KEY
#define MV_FALLBACK_API_KEY "7f3e91c0-2d4b-4c8e-9a16-e0f5d2b7c384"
#endif

namespace mv::program {

namespace {

// One mutex guards both factories below. Those accessors return references to the shared object,
// so hold this lock for as long as the reference is used. Function-local statics are built on
// first use, so a setter also works during static initialisation.
std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
// The configuration source's view of the backend API client.
class AdminConfigSource : public config::AdminClient {
 public:
  explicit AdminConfigSource(std::shared_ptr<admin::Client> c) : c_(std::move(c)) {}
  base::Result<records::Conf> FetchConfig(const base::ContextPtr& ctx) override {
    return c_->FetchConfig(ctx);
  }

 private:
  std::shared_ptr<admin::Client> c_;
};

BackendLinkFactory& BackendFactory() {
  static BackendLinkFactory f = DefaultBackendLinkFactory();
  return f;
}
ConfigHandlerFactory& HandlerFactory() {
  static ConfigHandlerFactory f = DefaultConfigHandlerFactory();
  return f;
}

// Adapts the configuration manager to the runner's view of it.
class ManagerHandler : public ConfigHandler {
 public:
  explicit ManagerHandler(std::unique_ptr<config::Manager> m) : m_(std::move(m)) {}
  base::Result<config::Config> FetchLatest(const base::ContextPtr& ctx) override {
    return m_->FetchLatest(ctx);
  }
  void SetCurrent(const config::Config& cfg) override { m_->SetCurrent(cfg); }
  bool ShouldReload(const config::Config& cfg) override { return m_->ShouldReload(cfg); }

 private:
  std::unique_ptr<config::Manager> m_;
};

// Turns an unset variable into an empty string, so callers treat unset and empty alike. The null
// check is needed because a std::string must not be built from a null pointer.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

BackendLinkFactory DefaultBackendLinkFactory() {
  return [](const std::string& endpoint, const std::string& key) -> base::Result<BackendLink> {
    // The configuration source and the stop function share ownership of the client, so it lives
    // until both are gone.
    std::shared_ptr<admin::Client> c = admin::NewClient(endpoint, key);
    return BackendLink{std::make_shared<AdminConfigSource>(c), [c] { (void)c->Stop(); }};
  };
}

void SetBackendLinkFactory(BackendLinkFactory factory) {
  std::lock_guard lock(FactoryMu());
  BackendFactory() = factory ? std::move(factory) : DefaultBackendLinkFactory();
}

void SetConfigHandlerFactory(ConfigHandlerFactory factory) {
  std::lock_guard lock(FactoryMu());
  HandlerFactory() = factory ? std::move(factory) : DefaultConfigHandlerFactory();
}

ConfigHandlerFactory DefaultConfigHandlerFactory() {
  return [](std::vector<config::ManagerOption> options)
             -> base::Result<std::shared_ptr<ConfigHandler>> {
    auto m = config::Manager::New(std::move(options));
    if (!m) return std::unexpected(m.error());
    return std::make_shared<ManagerHandler>(std::move(*m));
  };
}

std::string FallbackAPIKey() { return MV_FALLBACK_API_KEY; }

std::chrono::nanoseconds ConfCheckPeriodFrom(std::string_view value) {
  if (value.empty()) return kDefaultConfCheckPeriod;
  auto d = base::ParseDuration(value);
  if (!d) {
    log::Warn("Invalid MV_CONF_CHECK_INTERVAL %q: %v. Using the default period %v", value,
              d.error(), kDefaultConfCheckPeriod);
    return kDefaultConfCheckPeriod;
  }
  // Zero and negative durations parse without error, so they are caught here. The returned period
  // is therefore greater than zero on every path: a value that parses to 0 gives the default of 60
  // seconds.
  if (d->count() <= 0) {
    log::Warn("MV_CONF_CHECK_INTERVAL %q is not a positive duration. Using the default period %v",
              value, kDefaultConfCheckPeriod);
    return kDefaultConfCheckPeriod;
  }
  return *d;
}

base::Status RunConfig(const base::ContextPtr& ctx, const config::Config& cfg,
                       const std::string& api_endpoint, const std::string& api_key,
                       bool mv_backend) {
  return agent::RunConfig(ctx, cfg, api_endpoint, api_key, mv_backend);
}

base::Status CheckConfig(const config::Config& cfg, const std::string& api_endpoint,
                         const std::string& api_key) {
  return agent::CheckConfig(cfg, api_endpoint, api_key);
}

// ---- Poller ------------------------------------------------------------------------------------

Poller::Poller(base::Chan<PollResult> ch, std::chrono::nanoseconds period, PollFn fn,
               base::Clock& clock, SignalChan check_now)
    : check_now_(std::move(check_now)),
      ch_(std::move(ch)),
      period_(period),
      fn_(std::move(fn)),
      clock_(clock) {}

// Each round waits for a stop, a tick or a request, polls, and hands the result over. A tick and a
// request lead to the same poll, so only the stop case is told apart. The poll runs inside this
// loop, so a stop requested meanwhile is seen only after `fn_` returns.
void Poller::Start(const base::ContextPtr& ctx) {
  log::Info("Poller started with period %v", period_);
  // The ticker's channel holds one tick, which is the one kept while a poll is under way.
  base::Ticker ticker(period_, clock_);
  for (;;) {
    std::optional<Signal> stop;
    std::optional<base::SysTime> tick;
    std::optional<Signal> asked;
    base::Select wait;
    const int stop_case = wait.Recv(stop_, &stop);
    wait.Recv(ticker.C(), &tick);
    wait.Recv(check_now_, &asked);
    if (wait.Wait() == stop_case) break;

    auto polled = fn_(ctx);
    // Both fields stay empty when the poll succeeded without a due reload. That result is handed
    // over too, and the runner skips it.
    PollResult pr;
    if (polled) {
      pr.result = std::move(*polled);
    } else {
      pr.err = polled.error();
    }
    // Waiting for the stop beside the send prevents a deadlock: the runner leaves its loop before
    // it stops the poller, so by then nobody receives the result. A result overtaken by the stop
    // is dropped.
    base::Select hand_over;
    const int stop_case2 = hand_over.Recv(stop_, &stop);
    hand_over.Send(ch_, &pr);
    if (hand_over.Wait() == stop_case2) break;
  }
  (void)stopped_.Send(Signal{});
  ticker.Stop();
}

// Needs a `Start` that is running or about to run, since that task gives the answer waited for
// here. A second call after the poller has ended would wait for an answer that does not come.
void Poller::Stop() {
  log::Info("Poller stopping.");
  (void)stop_.Send(Signal{});
  (void)stopped_.Recv();
  log::Info("Poller stopped.");
}

void StopPollerAndDrainResults(Poller& poller, const base::Chan<PollResult>& results) {
  poller.Stop();
  // Draining comes after the stop, when the poller can no longer add a result.
  while (results.TryRecv().has_value()) {
  }
}

// ---- AgentRunner -------------------------------------------------------------------------------

struct AgentRunner::Instance {
  // Ends the instance tasks' last hand-over when the runner goes away first; only a process
  // that is ending (or a test that replaced the fatal exit) leaves one behind.
  base::ContextAndCancel life = base::WithCancel(base::Background());
  // The flag is shared between this record and the thread it describes, so the runner can see
  // whether a join would be short without blocking on it.
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    base::NamedThread thread;
  };
  std::vector<Task> threads;
  // Set by the running instance's task, before it reports its end, when its run returned while
  // its context still ran.
  std::shared_ptr<std::atomic<bool>> ended_on_its_own;
};

// The instance record is allocated here because its type is incomplete in the header. The fatal
// message is passed through "%s" so that a percent sign in an error text is not read as a format.
AgentRunner::AgentRunner(Metadata md)
    : md_(std::move(md)),
      instance_(std::make_unique<Instance>()),
      run_config_(RunConfig),
      check_config_(CheckConfig),
      clock_(&base::RealClock()),
      fatal_([](const std::string& msg) { log::Fatal("%s", msg); }) {}

// The instance threads capture `this`, so they are joined before the members go. Cancelling `life`
// first releases a thread still offering its end signal to a runner loop that has gone; without it
// the join would block. A run that has not returned yet is waited for.
AgentRunner::~AgentRunner() {
  instance_->life.cancel();
  for (auto& t : instance_->threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

base::Status AgentRunner::InitLogFile() {
  // The mere presence of the variable counts, even with an empty value; the log output is then
  // left as it is.
  if (std::getenv("MORVANTIS_AS_DOCKER") != nullptr) return base::Ok();
  std::filesystem::path dir;
  if (md_.Mode == RunMode::kService) {
    std::error_code ec;
    // On failure `canonical` returns an empty path, whose parent is empty too, so checking `ec`
    // after this line is early enough.
    dir = std::filesystem::canonical("/proc/self/exe", ec).parent_path();
    if (ec) return base::Fail(base::Errorf("%s", ec.message()));
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) return base::Fail(base::Errorf("%s", ec.message()));
  }
  log::SetLogFilePath((dir / "morvantis.log").string());
  return base::Ok();
}

base::Status AgentRunner::InitAppPath() {
  if (md_.Mode != RunMode::kService) return base::Ok();
  // A registry set through the seam takes precedence; otherwise the configuration package's own
  // lookup is used.
  auto p = registry_ != nullptr ? config::AppPath(*registry_) : config::AppPath();
  if (!p) return std::unexpected(p.error());
  md_.AppPath = *p;
  return base::Ok();
}

// The key is looked up in both modes, but a failed lookup is an error only when the document comes
// from the backend. With a local document the fallback key takes its place.
base::Status AgentRunner::InitAPIKey() {
  auto key = registry_ != nullptr ? config::APIKey(*registry_) : config::APIKey();
  if (md_.LocalConfig()) {
    log::Info("Skipping config download. Agent will use config from local path %q", md_.ConfPath);
    md_.APIKey = key ? *key : FallbackAPIKey();
    return base::Ok();
  }
  if (!key) {
    return base::Fail(
        base::Errorf("invalid MV_API_KEY agent will not start, error: %v", key.error()));
  }
  md_.APIKey = *key;
  return base::Ok();
}

void AgentRunner::InitConfPath() {
  if (!md_.LocalConfig()) return;
  if (std::string p = EnvOrEmpty("MV_CONF_PATH"); !p.empty()) md_.ConfPath = p;
}

void AgentRunner::InitConfCheckPeriod() {
  md_.ConfCheckPeriod = ConfCheckPeriodFrom(EnvOrEmpty("MV_CONF_CHECK_INTERVAL"));
}

// The steps depend on each other: the backend link needs the API key, and the local path option
// needs the final configuration path. The check period and the configuration handler are
// overwritten here, so values set through `SetConfCheckPeriod` or `SetConfigHandler` last only if
// set after this call.
base::Status AgentRunner::InitGlobals() {
  if (auto s = InitLogFile(); !s) {
    return base::Fail(base::Errorf("Failed to set log output. err: %v", s.error()));
  }
  if (auto s = tlsext::SetKeyLogFile(md_.SSLKeyLogFile); !s) {
    return base::Fail(base::Errorf("Unable to set SSLKeyLogFile. err: %v", s.error()));
  }
  if (auto s = InitAppPath(); !s) {
    return base::Fail(base::Errorf("Failed to init app path. err: %v", s.error()));
  }
  if (auto s = InitAPIKey(); !s) {
    return base::Fail(base::Errorf("Failed to init api key. err: %v", s.error()));
  }
  InitConfPath();
  InitConfCheckPeriod();

  if (!md_.DisableMVBackend) {
    BackendLinkFactory factory;
    {
      std::lock_guard lock(FactoryMu());
      // The factory is copied under the lock and called outside it, so a factory that itself calls
      // one of the setters does not deadlock.
      factory = BackendFactory();
    }
    if (factory) {
      auto link = factory(md_.APIEndpoint, md_.APIKey);
      // A link that cannot be built does not end the initialisation; `admin_` keeps what it held
      // before.
      if (link) admin_ = std::move(*link);
    }
  }

  std::vector<config::ManagerOption> options;
  // The local path wins even when a link was built: with `SkipConfDownload` set and the backend
  // enabled, the link exists but the handler gets only the path.
  if (md_.LocalConfig()) {
    options.push_back(config::WithLocalPath(md_.ConfPath));
  } else if (admin_.client != nullptr) {
    options.push_back(config::WithAdminClient(admin_.client));
  }
  if (md_.DisableConfigReload) {
    options.push_back(config::WithShouldReloadFn([](const config::Config&) { return false; }));
  }
  ConfigHandlerFactory factory;
  {
    std::lock_guard lock(FactoryMu());
    factory = HandlerFactory();
  }
  auto ch = factory(std::move(options));
  if (!ch) {
    return base::Fail(base::Errorf("Failed to create new config manager. err: %v", ch.error()));
  }
  ch_ = std::move(*ch);
  return base::Ok();
}

void AgentRunner::Run(const base::ContextPtr& ctx, SignalChan done) {
  // File positions outlive the process: loaded before the first instance, written while the
  // instances read and once more when the last one has stopped, in the service as interactively.
  std::optional<input::file::PositionSaver> positions;
  if (!md_.PositionsFile.empty()) {
    positions.emplace(input::file::PositionBook::Process(), md_.PositionsFile);
    positions->Start();
  }
  // With no buffer, a hand-over completes only when the loop below receives it, so at most one
  // result waits while an instance is being replaced.
  base::Chan<PollResult> results(0);
  Poller poller(
      results, md_.ConfCheckPeriod, [this](const base::ContextPtr& c) { return PollCheck(c); },
      *clock_, check_now_);
  // From here on the handler is used by two threads: the poller fetches and compares while this
  // one fetches, compares and sets the current document. A `ConfigHandler` must allow that.
  base::NamedThread poller_task("conf-poller", [&poller, ctx] { poller.Start(ctx); });

  SignalChan agent_done(0);
  auto cfg = ch_->FetchLatest(ctx);
  bool running = true;
  if (!cfg) {
    fatal_(base::Sprintf("failed to fetch config. err: %v", cfg.error()));
    // Reached only when `fatal_` was replaced by one that returns. The loop is skipped, but the
    // shutdown below still runs and `done` is still signalled.
    running = false;
  } else {
    MustStartAgent(ctx, agent_done, *cfg);
  }

  while (running) {
    std::optional<Signal> ended;
    std::optional<PollResult> pr;
    base::Select wait;
    const int ctx_case = wait.Done(ctx);
    const int done_case = wait.Recv(agent_done, &ended);
    wait.Recv(results, &pr);
    const int which = wait.Wait();
    if (which == ctx_case || which == done_case) {
      // An instance also ends with the runner's context, and both may be ready at once: what
      // tells an unexpected end is whether the instance returned while its context still ran,
      // whatever the context did by the time the runner looks.
      const bool on_its_own =
          instance_->ended_on_its_own != nullptr && instance_->ended_on_its_own->load();
      if (on_its_own) {
        log::Error("Agent stopped unexpectedly");
      } else {
        log::Debug(
            "context is done so agent runner loop is going to exit after stopping agent "
            "internals");
      }
      // When the end signal was what woke the loop, it has been consumed already, and waiting for
      // another would run into the timeout. Only the context case still has a signal to collect.
      if (which == ctx_case) MustStopAgent(agent_done, kExitStopTimeout);
      break;
    }
    if (!pr.has_value()) continue;
    if (pr->err.has_value()) {
      log::Warn("Failed to check new config updates. err: %v", *pr->err);
      continue;
    }
    if (!pr->result.has_value()) continue;
    // The poll may be older than the running document: a check made while the last reload was
    // stopping its instance still compared with the document before it. Compared again with the
    // running one, the document of one change starts one instance.
    if (!ch_->ShouldReload(*pr->result)) {
      log::Debug("config checked before the last reload is the running one; nothing to reload");
      continue;
    }
    log::Debug("Config has changed and workflows will be reloaded. Stopping existing workflows");
    if (!MustStopAgent(agent_done, kReloadStopTimeout)) break;
    log::Debug("Successfully stopped existing workflows.");
    MustStartAgent(ctx, agent_done, *pr->result);
  }

  StopPollerAndDrainResults(poller, results);
  poller_task.join();
  // The link is stopped after the poller's thread has been joined, because a poll may be fetching
  // through it until then.
  if (admin_.stop) admin_.stop();
  if (positions) positions->Stop();
  (void)done.Send(Signal{});
}

void AgentRunner::MustStartAgent(const base::ContextPtr& ctx, const SignalChan& agent_done,
                                 const config::Config& cfg) {
  // Set before the instance starts, so that polls from now on compare with this document and do
  // not report it as a change.
  ch_->SetCurrent(cfg);
  log::SetLevelWithName(cfg.MVSettings.Logs.Level);
  // A child of the runner's context: a reload cancels this instance alone, while the end of the
  // runner's context ends it as well.
  auto [agent_ctx, cancel] = base::WithCancel(ctx);
  agent_cancel_ = cancel;

  // Instances that have ended are joined here so that reloads do not pile up threads.
  std::erase_if(instance_->threads, [](Instance::Task& t) {
    // An instance just replaced may have sent its end signal without having set its flag yet. It
    // is then kept and joined at a later reload or by the destructor.
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto life = instance_->life.ctx;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto on_its_own = std::make_shared<std::atomic<bool>>(false);
  instance_->ended_on_its_own = on_its_own;
  instance_->threads.push_back(Instance::Task{
      finished,
      base::NamedThread("agent-instance", [this, agent_ctx = agent_ctx, cfg, agent_done, life,
                                           finished, on_its_own, endpoint = md_.APIEndpoint,
                                           key = md_.APIKey, backend = !md_.DisableMVBackend] {
        // Set by a destructor so that the early return after a failed run marks the thread as
        // finished too.
        struct Finish {
          std::atomic<bool>& f;
          ~Finish() { f.store(true); }
        } finish{*finished};
        auto s = run_config_(agent_ctx, cfg, endpoint, key, backend);
        // Stored before the end signal is sent, so the runner finds the value in place when it
        // receives that signal.
        on_its_own->store(!agent_ctx->Done());
        log::Debug("agent instance has returned");
        if (!s) {
          fatal_(base::Sprintf("failed to start the agent. err: %v", s.error()));
          return;
        }
        (void)agent_done.Send(life, Signal{});
      })});
}

// Cancels the instance, then waits for its end signal or the timeout, whichever comes first. The
// timeout runs on `clock_`, so a clock set through the seam governs it. The cancel function is
// empty until the first instance starts.
bool AgentRunner::MustStopAgent(const SignalChan& agent_done, std::chrono::nanoseconds timeout) {
  if (agent_cancel_) agent_cancel_();
  std::optional<Signal> ended;
  base::Select wait;
  const int done_case = wait.Recv(agent_done, &ended);
  wait.After(timeout, *clock_);
  if (wait.Wait() == done_case) return true;
  fatal_(base::Sprintf("Agent did not stop within allowed timeout period %v", timeout));
  return false;
}

// Runs on the poller's thread and has three outcomes: an error, a document to reload, or an empty
// optional when nothing is to be done. The comparison comes before the trial build, so an
// unchanged document is not assembled at every period.
base::Result<std::optional<config::Config>> AgentRunner::PollCheck(const base::ContextPtr& ctx) {
  log::Debug("checking with backend for config updates");
  auto cfg = ch_->FetchLatest(ctx);
  if (!cfg) {
    return base::Fail(
        base::Errorf("failed to fetch config so cannot reload. err: %v", cfg.error()));
  }
  if (ch_->ShouldReload(*cfg)) {
    log::Debug("config should be reloaded");
    // Built beside the running instance first: a document that cannot be assembled leaves the
    // running one in place, as a document that cannot be fetched does.
    if (auto checked = check_config_(*cfg, md_.APIEndpoint, md_.APIKey); !checked) {
      return base::Fail(
          base::Errorf("failed to build new config so cannot reload. err: %v", checked.error()));
    }
    return std::optional<config::Config>(std::move(*cfg));
  }
  log::Debug("config did not change or config reload is disabled. LastUpdated: %v",
             cfg->LastUpdated);
  return std::optional<config::Config>();
}

}  // namespace mv::program
