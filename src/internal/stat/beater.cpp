/*
 * Runs a repeating measurement on a task of its own and hands each figure to the gauge tables
 * chosen at construction. Activations fill `active_types_` first. The beating thread then fixes
 * the registry lists and pings the container engine, and from there on only reads that map, which
 * is why it needs no lock. A beat goes through containers, system and processes in that order and
 * then raises a counter that waiters watch under `beats_mu_`. Stopping cancels the shared context
 * before it joins the task, so a request in progress cannot hold up the join.
 */
#include "internal/stat/beater.h"

#include <unistd.h>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/ticker.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::stat {
namespace {

// The agent's process, taken once at program start.
const pid_t kAgentPid = ::getpid();

// Go-like "%v" text of a process matcher and group, for the activation lines.
std::string MatcherText(const std::vector<std::string>& users,
                        const std::vector<std::string>& cmds) {
  return base::Sprintf("{%v %v}", users, cmds);
}

// One group as "{[labels ]{include} {exclude}}".
void AppendGroup(std::string& s, const std::string* labels, const records::ProcessMatcher& include,
                 const records::ProcessMatcher& exclude) {
  s += '{';
  // Groups of the `records` kind carry no labels, so they pass null and the text starts directly
  // with the include matcher.
  if (labels != nullptr) {
    s += *labels;
    s += ' ';
  }
  s += MatcherText(include.Users, include.Cmds);
  s += ' ';
  s += MatcherText(exclude.Users, exclude.Cmds);
  s += '}';
}

std::string GroupsText(const std::vector<records::ProcessGroup>& groups) {
  std::string s = "[";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) s += ' ';
    AppendGroup(s, nullptr, groups[i].Include, groups[i].Exclude);
  }
  s += ']';
  return s;
}

std::string GroupsText(const std::vector<config::ProcessGroup>& groups) {
  std::string s = "[";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) s += ' ';
    AppendGroup(s, &groups[i].Labels, {groups[i].Include.Users, groups[i].Include.Cmds},
                {groups[i].Exclude.Users, groups[i].Exclude.Cmds});
  }
  s += ']';
  return s;
}

// Labels are left behind here, so two configuration groups that differ only in labels lead to the
// same filters.
std::vector<records::ProcessGroup> ToTypes(const std::vector<config::ProcessGroup>& groups) {
  std::vector<records::ProcessGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    records::ProcessGroup p;
    p.Include.Users = g.Include.Users;
    p.Include.Cmds = g.Include.Cmds;
    p.Exclude.Users = g.Exclude.Users;
    p.Exclude.Cmds = g.Exclude.Cmds;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Beater::Beater(std::string tag, BeaterOptions options)
    : tag_(std::move(tag)), opts_(std::move(options)) {
  // Every default is filled in before the collector is built below, because the collector receives
  // the dereferenced host, clock and gauges.
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
  if (opts_.host == nullptr) opts_.host = &base::SystemHostStats();
  // Own tables are made only for registries that are given and are not the process's. Null
  // registries and the process's both fall through to `DefaultGauges()`, and explicitly given
  // gauges win over either.
  if (opts_.gauges == nullptr && opts_.registries != nullptr &&
      opts_.registries != &metrics::ProcessRegistries()) {
    own_gauges_ = std::make_unique<Gauges>(*opts_.registries);
    opts_.gauges = own_gauges_.get();
  }
  if (opts_.gauges == nullptr) opts_.gauges = &DefaultGauges();
  if (!opts_.engine_client) opts_.engine_client = dockerext::Client;
  if (opts_.agent_pid == 0) opts_.agent_pid = kAgentPid;
  if (!opts_.list_processes) {
    // The lambda captures the host pointer itself, so it does not depend on `this` or on where the
    // options are stored.
    base::HostStats* host = opts_.host;
    opts_.list_processes = [host] { return GetOsProcesses(*host); };
  }
  processes_ = std::make_unique<ProcessCollector>(*opts_.host, *opts_.clock, opts_.list_processes,
                                                  *opts_.gauges);
  auto [ctx, cancel] = base::WithCancel(base::Background(*opts_.clock));
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Beater::~Beater() {
  // The task's lambda holds `this`, so it must have ended before the members go away. After an
  // explicit Stop the task is no longer joinable and nothing is left to do.
  if (task_.joinable()) (void)Stop();
}

std::shared_ptr<Beater> NewBeater(std::string tag, BeaterOptions options) {
  return std::make_shared<Beater>(std::move(tag), std::move(options));
}

void Beater::Store(StatBeatType type, const std::string& workflow, std::vector<Filter> filters,
                   const std::string& params) {
  // The debug line depends on the type being new: a second workflow for the same type adds its
  // spec silently.
  auto it = active_types_.find(type);
  if (it == active_types_.end()) {
    it = active_types_.emplace(type, CollectionSpec{}).first;
    log::Debug("Beater activated type: %v for workflow: %q with params: %v", static_cast<int>(type),
               workflow, params);
  }
  WorkflowCollectionSpec spec;
  spec.process_filters = std::move(filters);
  // This two-entry list serves process beats, which publish per workflow. Container and system
  // beats use the list of the whole type, which Prepare builds.
  spec.registries = {metrics::kExpvarRegistry, workflow};
  // Assignment replaces the whole spec, so filters of an earlier call for this workflow do not add
  // up with the new ones.
  it->second.workflows[workflow] = std::move(spec);
}

void Beater::Activate(StatBeatType type, const std::string& workflow,
                      const std::vector<records::ProcessGroup>& process_groups) {
  std::vector<Filter> filters;
  std::string params = "[";
  if (type == StatBeatType::kProcess && !process_groups.empty()) {
    // GroupsText brings its own brackets, so the logged params read "[[...]]" with groups and "[]"
    // without them.
    params += GroupsText(process_groups);
  }
  params += ']';
  if (type == StatBeatType::kProcess && !process_groups.empty()) {
    log::Debug("Beater activating process groups: %v", GroupsText(process_groups));
    // Without groups the filter list stays empty, and Beat then measures no process for this
    // workflow. Groups given with another type are ignored.
    filters = ProcessGroupsToFilter(process_groups);
  }
  Store(type, workflow, std::move(filters), params);
}

void Beater::Activate(StatBeatType type, const std::string& workflow,
                      const std::vector<config::ProcessGroup>& process_groups) {
  std::vector<Filter> filters;
  std::string params = "[";
  if (type == StatBeatType::kProcess && !process_groups.empty()) {
    params += GroupsText(process_groups);
  }
  params += ']';
  if (type == StatBeatType::kProcess && !process_groups.empty()) {
    log::Debug("Beater activating process groups: %v", GroupsText(process_groups));
    filters = ProcessGroupsToFilter(ToTypes(process_groups));
  }
  Store(type, workflow, std::move(filters), params);
}

void Beater::Activate(StatBeatType type, const std::string& workflow) {
  Store(type, workflow, {}, "[]");
}

base::Status Beater::Start() {
  // `started_` is not reset by Stop, so a stopped beater stays stopped and another Start only
  // reports success.
  if (started_) return base::Ok();
  started_ = true;
  task_ = base::NamedThread("stat-beater", [this] { Run(); });
  return base::Ok();
}

void Beater::Prepare() {
  if (prepared_) return;
  prepared_ = true;
  // The registry lists are fixed from here on: activating after Start is outside the contract.
  for (auto& [type, spec] : active_types_) {
    // With workflows "a" and "b" the list becomes "expvar", "a", "b". It is built once, so the
    // beats need not walk the workflows again.
    spec.registries = {metrics::kExpvarRegistry};
    for (const auto& [wf, w] : spec.workflows) spec.registries.push_back(wf);
  }
  ConnectEngine();
}

base::Status Beater::Stop() {
  // Without a running task nobody would receive the stop value, so the call returns before the
  // send. It also leaves the context uncancelled, so a Start after an early Stop still beats.
  if (!started_ || !task_.joinable()) return base::Ok();
  // Cancel first: a beat waiting on a hung engine ends at once instead of holding Stop.
  cancel_();
  (void)stop_.Send(base::Background(), 0);
  task_.join();
  // The client is released only after the join, since a beat may use it until the task ends.
  cli_.reset();
  return base::Ok();
}

void Beater::ConnectEngine() {
  // Without container beats no client is made and no engine is contacted.
  if (!active_types_.contains(StatBeatType::kContainer)) return;
  auto cli = opts_.engine_client();
  if (cli) {
    // Making the client reaches nothing; ask the engine once so that a missing engine is
    // reported now rather than at every beat.
    if (auto st = (*cli)->Ping(ctx_); st) {
      // The client is kept only after it has answered. An empty `cli_` is how Beat knows to skip
      // containers, and since Prepare runs once the engine is not asked again.
      cli_ = std::move(*cli);
      return;
    } else {
      log::Debug("container engine did not answer: %v", st.error());
    }
  } else {
    log::Debug("container engine client: %v", cli.error());
  }
  log::Error("failed to initialize docker client");
}

void Beater::Run() {
  // Preparing on this task keeps a slow engine from delaying the caller of Start.
  Prepare();
  if (!ctx_->Done()) Beat();
  // The ticker is made after the first beat, so the first period counts from the end of that beat.
  auto ticker = opts_.clock->NewTicker(opts_.period);
  std::optional<int> stop;
  std::optional<base::SysTime> tick;
  base::Select sel;
  const int kStop = sel.Recv(stop_, &stop);
  sel.Recv(ticker->C(), &tick);
  for (;;) {
    // Only two cases are registered, so anything other than `kStop` is a tick.
    if (sel.Wait() == kStop) {
      ticker->Stop();
      return;
    }
    // A tick that raced a stop request: no beat after Stop began.
    if (!ctx_->Done()) Beat();
  }
}

void Beater::Beat() {
  if (auto it = active_types_.find(StatBeatType::kContainer); it != active_types_.end() && cli_) {
    if (auto st = CollectDocker(it->second.registries); !st) {
      log::Error("failed to collect docker stats: %v", st.error());
    }
  }
  if (auto it = active_types_.find(StatBeatType::kSystem); it != active_types_.end()) {
    CollectSystem(it->second.registries);
  }
  if (auto it = active_types_.find(StatBeatType::kProcess); it != active_types_.end()) {
    // Each workflow's filters run separately with its own registries, so a process chosen by two
    // workflows is measured once for each.
    for (const auto& [wf, spec] : it->second.workflows) {
      for (const auto& filter : spec.process_filters) {
        processes_->CollectProcesses(tag_, spec.registries, filter);
      }
    }
  }
  {
    // The count rises after all collecting, so a waiter that sees it can read this beat's gauges.
    // Failed parts still count as a completed beat.
    std::lock_guard lock(beats_mu_);
    ++beats_;
  }
  beats_cv_.notify_all();
}

void Beater::BeatOnce() {
  Prepare();
  Beat();
}

uint64_t Beater::Beats() const {
  std::lock_guard lock(beats_mu_);
  return beats_;
}

bool Beater::WaitForBeats(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(beats_mu_);
  // The predicate is checked before waiting, so a count already reached returns true at once;
  // false means the timeout passed first.
  return beats_cv_.wait_for(lock, timeout, [&] { return beats_ >= n; });
}

}  // namespace mv::stat
