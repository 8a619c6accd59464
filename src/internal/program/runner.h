// The agent runner and its configuration poller.
//
// `AgentRunner` keeps exactly one agent instance running and replaces it when the configuration
// handler reports a changed document. A changed document is first built beside the running
// instance (`CheckConfigFn`, on the poller's task): one that cannot be built is a failed check,
// and the running instance stays. The entry and the service handler run `Run` on a task of
// their own and cancel its context to end it; `Run` answers on the done signal. The poller checks
// for a new document every check period on its own task and hands each result over without a
// buffer, so the runner sees results only while it is ready for them.
//
// Thread-safety: `InitGlobals` and the setters run before `Run` starts and are not thread-safe;
// `Run` is called once. The poller's `Stop` may be called from any one task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/windows/registry.h"
#include "config/config.h"
#include "config/manager.h"
#include "internal/program/metadata.h"

namespace mv::program {

// A value-less hand-over between tasks.
struct Signal {};
using SignalChan = base::Chan<Signal>;

// How the runner sees its source of documents (the configuration manager implements it).
class ConfigHandler {
 public:
  virtual ~ConfigHandler() = default;
  virtual base::Result<config::Config> FetchLatest(const base::ContextPtr& ctx) = 0;
  virtual void SetCurrent(const config::Config& cfg) = 0;
  virtual bool ShouldReload(const config::Config& cfg) = 0;
};

// The result of one poll: a document when a reload is due, an error when the check failed,
// neither when nothing changed.
struct PollResult {
  std::optional<config::Config> result;
  std::optional<base::Error> err;
};

using PollFn =
    std::function<base::Result<std::optional<config::Config>>(const base::ContextPtr& ctx)>;

// Polls every period, and at once for each signal on `check_now` (a channel of one: requests that
// come while one waits add nothing). A tick or request that falls due during a poll or a hand-over
// waits (one of each at most), so polls never overlap; the hand-over gives way to a stop request.
class Poller {
 public:
  Poller(base::Chan<PollResult> ch, std::chrono::nanoseconds period, PollFn fn,
         base::Clock& clock = base::RealClock(), SignalChan check_now = SignalChan(1));

  // The task body; returns once `Stop` was requested. `ctx` is handed to the poll only: the
  // poller keeps polling after it ended, until it is stopped.
  void Start(const base::ContextPtr& ctx);
  // Ends the poller and waits until it has ended.
  void Stop();

 private:
  SignalChan stop_;
  SignalChan stopped_;
  SignalChan check_now_;
  base::Chan<PollResult> ch_;
  std::chrono::nanoseconds period_;
  PollFn fn_;
  base::Clock& clock_;
};

// Takes the poller down and drops every result still waiting.
void StopPollerAndDrainResults(Poller& poller, const base::Chan<PollResult>& results);

// The runner's own backend link: the configuration download and its stop.
struct BackendLink {
  std::shared_ptr<config::AdminClient> client;
  std::function<void()> stop;
};
using BackendLinkFactory =
    std::function<base::Result<BackendLink>(const std::string& endpoint, const std::string& key)>;
// Replaces how the runner's backend client is built; an empty function puts the default back,
// which builds the backend API client.
void SetBackendLinkFactory(BackendLinkFactory factory);
BackendLinkFactory DefaultBackendLinkFactory();

using ConfigHandlerFactory = std::function<base::Result<std::shared_ptr<ConfigHandler>>(
    std::vector<config::ManagerOption> options)>;
// Replaces how the configuration handler is built; the default makes a `config::Manager`.
void SetConfigHandlerFactory(ConfigHandlerFactory factory);
ConfigHandlerFactory DefaultConfigHandlerFactory();

// Runs one agent instance until `ctx` ends; an error means it could not be assembled.
using RunConfigFn = std::function<base::Status(
    const base::ContextPtr& ctx, const config::Config& cfg, const std::string& api_endpoint,
    const std::string& api_key, bool mv_backend)>;
// The default: one agent instance (`agent::RunConfig`).
base::Status RunConfig(const base::ContextPtr& ctx, const config::Config& cfg,
                       const std::string& api_endpoint, const std::string& api_key,
                       bool mv_backend);

// Builds a changed document beside the running instance, taking nothing the instance holds; an
// error names what cannot be built, and the document is then not started.
using CheckConfigFn = std::function<base::Status(
    const config::Config& cfg, const std::string& api_endpoint, const std::string& api_key)>;
// The default: `agent::CheckConfig`.
base::Status CheckConfig(const config::Config& cfg, const std::string& api_endpoint,
                         const std::string& api_key);

// Ends the process with `message`; tests replace it to observe the paths that would.
using FatalFn = std::function<void(const std::string& message)>;

// The key used with local configuration when the registry holds none.
std::string FallbackAPIKey();

inline constexpr std::chrono::nanoseconds kDefaultConfCheckPeriod = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kReloadStopTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kExitStopTimeout = std::chrono::seconds(10);

// The check period from "MV_CONF_CHECK_INTERVAL" (`value`, empty when unset): a positive
// duration replaces the default; anything else keeps it with a warning.
std::chrono::nanoseconds ConfCheckPeriodFrom(std::string_view value);

class AgentRunner {
 public:
  explicit AgentRunner(Metadata md);
  ~AgentRunner();
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // The initialisation sequence: log file, key-log file, application path, API key,
  // configuration path, check period, backend client and configuration handler.
  base::Status InitGlobals();

  // The runner loop; sends on `done` once it has ended.
  void Run(const base::ContextPtr& ctx, SignalChan done);
  // Has the poller check for a new document at once, as at its next period; a changed one
  // replaces the running instance. Safe from any thread (and before `Run`: the check then comes
  // once the poller runs).
  void CheckNow() { (void)check_now_.TrySend(Signal{}); }

  const Metadata& md() const { return md_; }

  // Seams, set before `Run`.
  void SetConfigHandler(std::shared_ptr<ConfigHandler> ch) { ch_ = std::move(ch); }
  void SetRunConfig(RunConfigFn fn) { run_config_ = std::move(fn); }
  void SetCheckConfig(CheckConfigFn fn) { check_config_ = std::move(fn); }
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  void SetFatal(FatalFn fn) { fatal_ = std::move(fn); }
  void SetRegistry(base::Registry& registry) { registry_ = &registry; }
  void SetBackendLink(BackendLink link) { admin_ = std::move(link); }
  void SetConfCheckPeriod(std::chrono::nanoseconds d) { md_.ConfCheckPeriod = d; }

 private:
  struct Instance;

  base::Status InitLogFile();
  base::Status InitAppPath();
  base::Status InitAPIKey();
  void InitConfPath();
  void InitConfCheckPeriod();

  void MustStartAgent(const base::ContextPtr& ctx, const SignalChan& agent_done,
                      const config::Config& cfg);
  // False when the instance did not stop in time (the process is then ending).
  bool MustStopAgent(const SignalChan& agent_done, std::chrono::nanoseconds timeout);
  base::Result<std::optional<config::Config>> PollCheck(const base::ContextPtr& ctx);
  void JoinInstance();

  Metadata md_;
  std::shared_ptr<ConfigHandler> ch_;
  BackendLink admin_;
  base::CancelFunc agent_cancel_;
  std::unique_ptr<Instance> instance_;

  RunConfigFn run_config_;
  CheckConfigFn check_config_;
  base::Clock* clock_;
  FatalFn fatal_;
  base::Registry* registry_ = nullptr;
  SignalChan check_now_{1};
};

}  // namespace mv::program
