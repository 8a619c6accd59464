#include "internal/pipeline/router.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/sprintf.h"
#include "base/task/context.h"
#include "internal/logprocessors/last_interval.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::pipeline {

namespace {

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<metrics::LayerDef> ProcessDurationLayers() {
  using std::chrono::hours;
  using std::chrono::seconds;
  metrics::LayerDef raw;
  raw.Resolution = seconds(0);
  raw.RollupFn = metrics::kAggregateAvg;
  raw.SkipRollupWhenNoData = false;
  raw.Retention = seconds(62);
  raw.EnabledStats = {std::string(metrics::kStatCount)};
  metrics::LayerDef minute;
  minute.Resolution = seconds(60);
  minute.RollupFn = metrics::kAggregateAvg;
  minute.SkipRollupWhenNoData = true;
  minute.Retention = hours(3);
  minute.EnabledStats = {std::string(metrics::kStatAvg)};
  return {raw, minute};
}

Router::Router(std::shared_ptr<input::combined::Manager> combined, RouterOptions options)
    : incoming_lines_total_(metrics::BuildCounter({std::string(kIncomingLinesTotal)}).Build()),
      combined_manager_(std::move(combined)),
      measure_process_durations_(options.measure_process_durations.value_or(false)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      histogram_options_(std::move(options.histogram_options)),
      health_registry_(options.health != nullptr ? *options.health : health::DefaultRegistry()),
      registries_(options.registries != nullptr ? *options.registries
                                                : metrics::ProcessRegistries()) {}

Router::~Router() { (void)Stop(); }

void Router::File(const std::string& id, std::shared_ptr<const Group> group) {
  std::shared_ptr<const Group> replaced;  // let go of outside the lock
  std::lock_guard lock(table_mu_);
  if (group == nullptr) {
    if (auto g = table_.find(id); g != table_.end()) {
      replaced = std::move(g->second);
      table_.erase(g);
    }
    return;
  }
  std::shared_ptr<const Group>& entry = table_[id];
  replaced = std::exchange(entry, std::move(group));
}

std::shared_ptr<const Router::Group> Router::Find(const std::string& id) const {
  std::lock_guard lock(table_mu_);
  auto g = table_.find(id);
  return g == table_.end() ? nullptr : g->second;
}

void Router::Lookup(const std::vector<std::string>& ids,
                    std::vector<std::shared_ptr<const Group>>& out) const {
  std::lock_guard lock(table_mu_);
  if (table_.empty()) return;
  for (const std::string& id : ids) {
    if (auto g = table_.find(id); g != table_.end()) out.push_back(g->second);
  }
}

void Router::RegisterPipe(const records::SourceDef& source, std::shared_ptr<ptypes::LogPipe> pipe) {
  if (pipe == nullptr) return;
  std::vector<std::shared_ptr<ptypes::LogPipe>> one;
  one.push_back(std::move(pipe));
  RegisterPipes(source.Name(), source.GroupID(), std::move(one));
}

void Router::RegisterPipes(const std::string& source_id, const std::string& group,
                           std::vector<std::shared_ptr<ptypes::LogPipe>> pipes) {
  std::lock_guard ops(ops_mu_);
  if (stopped_.load()) return;
  // The group's new entry, made from the filed one at its first pipe: one copy however many of
  // the group's pipes come.
  std::shared_ptr<Group> entry;
  std::vector<std::shared_ptr<ptypes::LogPipe>> replaced;
  for (std::shared_ptr<ptypes::LogPipe>& pipe : pipes) {
    if (pipe == nullptr) continue;
    const ptypes::Scope scope = pipe->Scope();
    // Made once: the debug line and the group's entry both name the pipe.
    std::string name = pipe->Name();
    log::Debug(
        "Pipe %s is being added to router and starting. sourceID: %s - groupID: %s - scope: %v",
        name, source_id, group, scope);
    // Started before it is published, so that no delivery finds it not yet running.
    (void)pipe->Start();
    if (scope == ptypes::kWorkflowScope) {
      workflow_pipes_.push_back(std::move(pipe));
      continue;
    }
    if (entry == nullptr) {
      // Only this group's entry is copied; the others stay as they are.
      const std::shared_ptr<const Group> filed = Find(group);
      entry = filed == nullptr ? std::make_shared<Group>() : std::make_shared<Group>(*filed);
      if (entry->id.empty()) entry->id = ilog::SharedText(group);
    }
    std::vector<NamedPipe>& filed_pipes = entry->pipes;
    auto same = std::find_if(filed_pipes.begin(), filed_pipes.end(),
                             [&](const NamedPipe& p) { return p.name == name; });
    if (same == filed_pipes.end()) {
      filed_pipes.push_back({std::move(name), std::move(pipe)});
    } else if (same->pipe != pipe) {
      // A pipe filed under a name its group already holds takes the earlier one's place; the
      // earlier one would otherwise run on unfed and unstopped.
      replaced.push_back(std::exchange(same->pipe, std::move(pipe)));
    }
  }
  // The group's pipes are published together.
  if (entry != nullptr) File(group, std::move(entry));
  for (const auto& r : replaced) (void)r->Stop();
}

void Router::RegisterStatCollector(const std::string& source_id,
                                   std::shared_ptr<ptypes::StatCollector> collector) {
  std::lock_guard lock(stat_collectors_mu_);
  stat_collectors_.insert_or_assign(source_id, std::move(collector));
}

void Router::RemovePipes(const records::SourceDef& source) {
  std::lock_guard ops(ops_mu_);
  if (stopped_.load()) return;
  const std::string id = source.Name();
  {
    std::lock_guard lock(stat_collectors_mu_);
    stat_collectors_.erase(id);
  }
  std::vector<std::shared_ptr<ptypes::LogPipe>> stopping;
  auto take = [&](const std::string& group) {
    const std::shared_ptr<const Group> filed = Find(group);
    if (filed == nullptr) return;
    for (const NamedPipe& p : filed->pipes) stopping.push_back(p.pipe);
    File(group, nullptr);
  };
  take(id);
  log::Debug("Removed all pipes for source %s", id);
  for (const std::string& group : combined_manager_->GetGroupsBySourceID(id)) {
    if (!combined_manager_->GetSourceByGroupIDIgnoringGivenSourceID(group, id).empty()) {
      log::Debug("Source group %s still has sources after %s has been removed.", group, id);
      continue;
    }
    take(group);
    log::Debug("Removed all pipes for group %s", group);
  }
  // Unfiled first: a pipe being stopped waits for the batch in flight and takes no more.
  for (const auto& p : stopping) (void)p->Stop();
  {
    std::lock_guard lock(durations_mu_);
    if (auto h = process_durations_.find(id); h != process_durations_.end()) {
      (void)h->second->Stop();
      process_durations_.erase(h);
    }
  }
  combined_manager_->DeleteBySourceID(id);
}

base::Status Router::Start() {
  std::lock_guard ops(ops_mu_);
  if (stopped_.load()) return base::Ok();
  if (!running_.TurnOn()) return base::Ok();
  (void)registries_.Register(metrics::kExpvarRegistry, {incoming_lines_total_});
  health_ = health_registry_.Hold(std::string(kRouterName), [this] { return Health(); });
  return base::Ok();
}

base::Status Router::Stop() {
  log::Debug("Stopping router");
  std::lock_guard ops(ops_mu_);
  if (stopped_.exchange(true)) {
    log::Debug("Stopped router");
    return base::Ok();
  }
  const bool was_running = running_.TurnOff();
  Table last;
  {
    std::lock_guard lock(table_mu_);
    last.swap(table_);
  }
  base::MultiError errs;
  // The workflow-scope pipes carry the threshold checks and anomaly passes: stopped first, they do
  // not judge the partial interval that the other pipes report as they stop.
  for (const auto& p : workflow_pipes_) errs.Append(p->Stop());
  workflow_pipes_.clear();
  {
    // The sources' last partial intervals reach their workflows' stores together, once every pipe
    // stopped, rather than in a call per source and stat (the threshold and anomaly passes that
    // read the workflows' other feeds stopped first).
    const logprocessors::LastReportGather last_reports;
    for (const auto& [id, group] : last) {
      for (const NamedPipe& p : group->pipes) errs.Append(p.pipe->Stop());
    }
  }
  {
    std::lock_guard lock(durations_mu_);
    for (auto& [id, h] : process_durations_) errs.Append(h->Stop());
    process_durations_.clear();
    if (abandoned_logs_ > 0) {
      log::Warn("Router gave up waiting for pipes %v: %d logs were not taken", abandoning_pipes_,
                abandoned_logs_);
    }
  }
  {
    std::lock_guard lock(stat_collectors_mu_);
    stat_collectors_.clear();
  }
  if (was_running) {
    registries_.UnRegister(metrics::kExpvarRegistry, {incoming_lines_total_});
    health_.Reset();
  }
  log::Debug("Stopped router");
  return errs.ErrorOrNil();
}

std::shared_ptr<health::Health> Router::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics[std::string(kIncomingLinesTotal)] = incoming_lines_total_->Get();
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = std::string(kRouterName);
  return h;
}

namespace {

// Messages routed per round of a delivery.
constexpr size_t kRouteRound = 256;
// How many messages ahead the bytes of a message are fetched.
constexpr size_t kLookAhead = 8;

// One pipe's logs of the round being routed.
struct Outgoing {
  ptypes::LogPipe* pipe = nullptr;
  ptypes::LogBatch logs;
};

// What routing a batch reuses from one batch to the next on the same thread.
struct RouteScratch {
  bool busy = false;
  std::vector<std::string> groups;
  // The filed entries of the round's groups, held until its logs are handed over: they keep the
  // pipes alive that `outs` points to.
  std::vector<std::shared_ptr<const Router::Group>> held;
  // The current run's pipes: their index in `outs`, and whether their group id (in `ids`, at the
  // same index) reads as the source id itself (a source in no named group).
  struct Target {
    size_t slot;
    bool is_source;
    bool takes_all;  // the pipe takes every record: it need not be asked per record
    // What the pipe's screen comes down to, asked directly; null: the pipe is asked.
    const logprocessors::LiteralPrefilter* screen;
  };
  std::vector<Target> targets;
  bool screens = false;             // some target is asked per record
  std::vector<uint8_t> takes;       // of each target, whether it takes the current record
  std::vector<ilog::LogPtr*> next;  // of each target, where its next log goes (RouteScreened)
  // Copies of each target's group id, a round's worth of holds taken at once (see TextStock).
  std::vector<ilog::TextStock> ids;
  // The source ids of the batch's runs and their lengths, kept while routing durations are
  // measured: the messages' own ids may move into their logs.
  std::vector<std::pair<ilog::SharedText, size_t>> runs;
  std::vector<Outgoing> outs;
  size_t used = 0;

  size_t Slot(ptypes::LogPipe* pipe) {
    for (size_t i = 0; i < used; ++i) {
      if (outs[i].pipe == pipe) return i;
    }
    if (used == outs.size()) outs.emplace_back();
    outs[used].pipe = pipe;
    return used++;
  }
};

// Fills `l`, a log just made, as the log of `msg` for the last pipe that takes it: the message is
// done with once routed, so the log takes its bytes, its fields and, when `own_id` (the group id
// being the source id), its id; `ids` gives the group id otherwise. The log's id and bytes are
// empty, so they are traded with the message's, which leaves those empty as a move would.
[[gnu::always_inline]] inline ilog::Log& FillLast(ilog::Log& l, ilog::Message& msg, double size,
                                                  bool own_id, ilog::TextStock& ids) {
  l.Timestamp = msg.Timestamp;
  l.OriginalByteSize = size;
  if (own_id) {
    l.SourceID.swap(msg.ID);
  } else {
    l.SourceID = ids.Take();
  }
  l.RawData.swap(msg.Data);
  // A plain line has no fields: its log's map is left as it was made.
  if (!msg.Fields.empty()) l.Fields = std::move(msg.Fields);
  return l;
}

// Fills `l`, a log just made, as the log of `msg` for a pipe that takes it before the last one
// does: it shares the bytes and has its own copy of the fields.
[[gnu::always_inline]] inline ilog::Log& FillShared(ilog::Log& l, const ilog::Message& msg,
                                                    double size, ilog::TextStock& ids) {
  l.Timestamp = msg.Timestamp;
  l.OriginalByteSize = size;
  l.SourceID = ids.Take();
  l.RawData = msg.Data;                            // shared, never copied
  if (!msg.Fields.empty()) l.Fields = msg.Fields;  // each pipe its own map
  return l;
}

// Makes the log of each message of `msgs[from, to)`, one source's run, for the one pipe that takes
// all of them, appending to `logs` (see `FillLast`).
void RouteToOne(std::vector<ilog::Message>& msgs, size_t from, size_t to, int64_t routed_at,
                bool own_id, ilog::TextStock& ids, ptypes::LogBatch& logs) {
  size_t m = from;
  if (logs.empty()) {
    // The logs of the thread's last round that came back whole, filled where they lie; those the
    // run does not need go back.
    ilog::TakeKeptLogs(logs);
    const size_t in_place = std::min(logs.size(), to - from);
    for (size_t i = 0; i < in_place; ++i, ++m) {
      ilog::Message& msg = msgs[m];
      if (m + kLookAhead < to) __builtin_prefetch(msgs[m + kLookAhead].Data.get());
      if (msg.Timestamp == 0) msg.Timestamp = routed_at;
      FillLast(*logs[i], msg, msg.Size(), own_id, ids);
    }
    if (logs.size() > in_place) {
      ilog::RecycleAll(std::span(logs).subspan(in_place));
      logs.resize(in_place);
    }
    if (m == to) return;
    logs.reserve(to - from);
  }
  for (; m < to; ++m) {
    ilog::Message& msg = msgs[m];
    // The size is read from the bytes' own block, which the input wrote a while ago.
    if (m + kLookAhead < to) __builtin_prefetch(msgs[m + kLookAhead].Data.get());
    if (msg.Timestamp == 0) msg.Timestamp = routed_at;
    ilog::LogPtr log = ilog::MakeLog();
    FillLast(*log, msg, msg.Size(), own_id, ids);
    logs.push_back(std::move(log));
  }
}

// The log at `place`, a log kept whole and emptied (see `ilog::TakeKeptLogs`), or a new one made
// there.
[[gnu::always_inline]] inline ilog::Log& LogIn(ilog::LogPtr& place) {
  return place != nullptr ? *place : ilog::MakeLogIn(place);
}

// True when no two of the run's targets are the same pipe (a pipe filed in two of the source's
// groups): each then has a list of its own to fill.
bool DistinctPipes(const RouteScratch& sc) {
  for (size_t t = 0; t < sc.targets.size(); ++t) {
    for (size_t u = 0; u < t; ++u) {
      if (sc.targets[u].slot == sc.targets[t].slot) return false;
    }
  }
  return true;
}

// Makes the logs of `msgs[from, to)`, one source's run, for its pipes (`sc.targets`, no two the
// same) when all but one of them take every record and that one, `screened`, is asked its
// prefilter alone: each line is screened once, by a scan that its logs carry. The logs are those
// of the per-record loop of `Deliver`: in the order of the targets, the last one that takes a line
// given its bytes.
// Kept out of `Deliver`, whose other loops it would crowd.
[[gnu::noinline]] void RouteScreened(std::vector<ilog::Message>& msgs, size_t from, size_t to,
                                     int64_t routed_at, size_t screened, RouteScratch& sc) {
  const logprocessors::LiteralPrefilter& screen = *sc.targets[screened].screen;
  const size_t n = sc.targets.size();
  // The last target that takes a line the screen keeps out; none when the screened one is alone.
  const size_t last_all = screened + 1 < n ? n - 1 : n - 2;
  const bool last_own_id = sc.targets[n - 1].is_source;
  const bool last_all_own_id = last_all < n && sc.targets[last_all].is_source;
  // Each pipe's places for the run are made at once (within what was reserved for it) and filled
  // in order; the screened pipe's unused ones go at the end. A pipe that takes every line and has
  // none yet in the round takes the logs of the thread's last round that came back whole: they
  // are filled where they lie, and those the run does not need go back.
  std::vector<ilog::LogPtr*>& next = sc.next;
  next.clear();
  bool took_kept = false;
  for (size_t t = 0; t < n; ++t) {
    ptypes::LogBatch& logs = sc.outs[sc.targets[t].slot].logs;
    const size_t base = logs.size();
    if (!took_kept && t != screened && base == 0) {
      took_kept = true;
      ilog::TakeKeptLogs(logs);
      if (logs.size() > to - from) ilog::RecycleAll(std::span(logs).subspan(to - from));
    }
    logs.resize(base + (to - from));
    next.push_back(logs.data() + base);
  }
  for (size_t m = from; m < to; ++m) {
    ilog::Message& msg = msgs[m];
    // The size is read from the bytes' own block, which the input wrote a while ago.
    if (m + kLookAhead < to) __builtin_prefetch(msgs[m + kLookAhead].Data.get());
    // Stamped on the message itself, so every log made from it carries the same time.
    if (msg.Timestamp == 0) msg.Timestamp = routed_at;
    ilog::LiteralScan scanned;
    const bool in = screen.Screen(msg.DataView(), scanned) !=
                    logprocessors::LiteralPrefilter::Verdict::kNoMatch;
    const size_t last = in ? n - 1 : last_all;
    if (last >= n) continue;
    const double size = msg.Size();
    for (size_t t = 0; t < last; ++t) {
      if (t == screened && !in) continue;
      FillShared(LogIn(*next[t]++), msg, size, sc.ids[t]).Scanned = scanned;
    }
    ilog::Log& log = LogIn(*next[last]++);
    FillLast(log, msg, size, in ? last_own_id : last_all_own_id, sc.ids[last]).Scanned = scanned;
  }
  ptypes::LogBatch& kept = sc.outs[sc.targets[screened].slot].logs;
  kept.resize(static_cast<size_t>(next[screened] - kept.data()));
}

}  // namespace

size_t Router::Deliver(std::vector<ilog::Message>& msgs, const types::ContextPtr& until) {
  if (msgs.empty()) return 0;
  // Without a context a delivery waits until the pipes take it or stop.
  const types::ContextPtr give_up = until != nullptr ? until : base::Background();
  const base::SteadyTime started =
      measure_process_durations_ ? clock_.SteadyNow() : base::SteadyTime{};
  // One routing time for the batch: its messages were all handed over at once.
  const int64_t routed_at = UnixNanos(clock_.Now());
  thread_local RouteScratch reused;
  RouteScratch own;
  RouteScratch& sc = reused.busy ? own : reused;
  sc.busy = true;
  sc.used = 0;
  sc.runs.clear();
  const size_t total = msgs.size();
  size_t lost_total = 0;
  // Routed in rounds of a bounded size: a read of a large file is thousands of lines, and each
  // pipe's logs of a round are still in the cache when its processors run over them.
  for (size_t from = 0; from < msgs.size(); from += kRouteRound) {
    const size_t to = std::min(msgs.size(), from + kRouteRound);
    // Messages of one source come in runs (a tailer hands on a read at a time): its groups and
    // their pipes are looked up once per run, not per message.
    // A rule asked about a record and then given its log judges it from the scan made when it
    // was asked: the log carries the first set's scan, the round keeps those of further sets until
    // the round's logs went through their pipes.
    const logprocessors::SharedLiteralRound literal_round;
    sc.held.clear();
    for (size_t m = from; m < to;) {
      // The run's end is found before any log takes the message's own id.
      const ilog::SharedText& run_id = msgs[m].ID;
      const ilog::Message* at = msgs.data() + m + 1;
      const ilog::Message* const round_end = msgs.data() + to;
      while (at != round_end && at->ID == run_id) ++at;
      const size_t run_end = static_cast<size_t>(at - msgs.data());
      const size_t run_size = run_end - m;
      sc.targets.clear();
      sc.ids.clear();
      sc.screens = false;
      combined_manager_->GetGroupsBySourceID(run_id, sc.groups);
      const size_t first = sc.held.size();
      Lookup(sc.groups, sc.held);
      for (size_t g = first; g < sc.held.size(); ++g) {
        const Group& group = *sc.held[g];
        const bool is_source = group.id == run_id;
        for (const NamedPipe& p : group.pipes) {
          const bool takes_all = p.pipe->TakesAll();
          sc.screens = sc.screens || !takes_all;
          const size_t slot = sc.Slot(p.pipe.get());
          // Room for the run at once: the pipe takes the list's buffer with its logs, so it would
          // otherwise grow from nothing, a copy at every doubling, each round.
          ptypes::LogBatch& logs = sc.outs[slot].logs;
          logs.reserve(logs.size() + run_size);
          sc.targets.push_back(
              {slot, is_source, takes_all, takes_all ? nullptr : p.pipe->RawScreen()});
          sc.ids.emplace_back(group.id, run_size);
        }
      }
      sc.takes.resize(sc.targets.size());
      size_t asked = 0;
      bool by_prefilter = true;
      size_t screened = 0;
      for (size_t t = 0; t < sc.targets.size(); ++t) {
        const RouteScratch::Target& target = sc.targets[t];
        if (target.takes_all) continue;
        ++asked;
        screened = t;
        by_prefilter = by_prefilter && target.screen != nullptr;
      }
      if (measure_process_durations_) sc.runs.emplace_back(run_id, run_size);
      if (sc.targets.size() == 1 && !sc.screens) {
        Outgoing& out = sc.outs[sc.targets.front().slot];
        if (out.logs.empty() && out.pipe->TakesMessages()) {
          // A pipe that only observes what the messages hold (a source's pipe without rules)
          // takes them as they are, without a log made of each only to be thrown away. It takes
          // them now: no log of the round went to it before them.
          for (size_t i = m; i < run_end; ++i) {
            if (msgs[i].Timestamp == 0) msgs[i].Timestamp = routed_at;
          }
          lost_total += Handed(
              *out.pipe, out.pipe->AddMessagesUntil(std::span(msgs).subspan(m, run_size), give_up),
              give_up);
          m = run_end;
          continue;
        }
        // One pipe that takes every record, the common case: each message becomes its log.
        RouteToOne(msgs, m, run_end, routed_at, sc.targets.front().is_source, sc.ids.front(),
                   out.logs);
        m = run_end;
        continue;
      }
      if (asked == 1 && by_prefilter && DistinctPipes(sc)) {
        // One rule asked about the records, its screen alone, beside pipes that take them all.
        RouteScreened(msgs, m, run_end, routed_at, screened, sc);
        m = run_end;
        continue;
      }
      for (; m < run_end; ++m) {
        ilog::Message& msg = msgs[m];
        // The size is read from the bytes' own block, which the input wrote a while ago.
        if (m + kLookAhead < to) __builtin_prefetch(msgs[m + kLookAhead].Data.get());
        // Stamped on the message itself, so every log made from it carries the same time.
        if (msg.Timestamp == 0) msg.Timestamp = routed_at;
        if (sc.targets.empty()) continue;
        const double size = msg.Size();
        const std::string_view raw = msg.DataView();
        // The pipes that take the record are known first: the last of them is handed the
        // message's own bytes, so that a record is shared (a count changed) only where two pipes
        // take it.
        size_t last = SIZE_MAX;
        // The scan of the line that its logs carry, for the rules that look for the same
        // literals again once they have the log.
        ilog::LiteralScan scanned;
        if (sc.screens) {
          // The rules of the source that look for literals find them in one scan of the line.
          const logprocessors::SharedLiteralScope literals(raw);
          bool screened_in = false;
          for (size_t t = 0; t < sc.targets.size(); ++t) {
            const RouteScratch::Target& target = sc.targets[t];
            // A pipe that would stop the log at its first step gets none.
            const bool takes =
                target.takes_all ||
                (target.screen != nullptr ? target.screen->MayMatch(raw)
                                          : sc.outs[target.slot].pipe->MayTake(raw, msg.Fields));
            sc.takes[t] = takes ? 1 : 0;
            if (takes) last = t;
            screened_in = screened_in || (takes && !target.takes_all);
          }
          if (last == SIZE_MAX) continue;
          if (screened_in) {
            scanned = logprocessors::SharedLiteralScope::First();
            // The scans of further sets are kept by the round.
            if (logprocessors::SharedLiteralScope::Scans() > 1) {
              logprocessors::SharedLiteralRound::Keep(msg.Data);
            }
          }
        } else {
          last = sc.targets.size() - 1;
        }
        for (size_t t = 0; t <= last; ++t) {
          if (sc.screens && sc.takes[t] == 0) continue;
          const RouteScratch::Target& target = sc.targets[t];
          ilog::LogPtr& place = sc.outs[target.slot].logs.emplace_back();
          ilog::Log& log = ilog::MakeLogIn(place);
          if (t < last) {
            FillShared(log, msg, size, sc.ids[t]);
          } else {
            FillLast(log, msg, size, target.is_source, sc.ids[t]);
          }
          log.Scanned = scanned;
        }
      }
    }
    for (size_t i = 0; i < sc.used; ++i) {
      Outgoing& out = sc.outs[i];
      ptypes::LogPipe* pipe = std::exchange(out.pipe, nullptr);
      if (out.logs.empty()) continue;
      const size_t lost = pipe->AddBatchUntil(std::move(out.logs), give_up);
      out.logs.clear();
      lost_total += Handed(*pipe, lost, give_up);
    }
    sc.used = 0;
  }
  // The holds not handed out go back now, not when the thread next routes.
  sc.targets.clear();
  sc.ids.clear();
  sc.held.clear();
  sc.busy = false;
  incoming_lines_total_->Add(static_cast<double>(total));
  if (measure_process_durations_) {
    const double nanos =
        static_cast<double>(std::chrono::nanoseconds(clock_.SteadyNow() - started).count());
    RecordDurations(sc.runs, total, nanos);
  }
  msgs.clear();
  return lost_total;
}

size_t Router::Handed(ptypes::LogPipe& pipe, size_t lost, const base::ContextPtr& give_up) {
  if (lost == 0 || !give_up->Done()) return 0;
  Abandoned(lost, pipe.Name());
  return lost;
}

void Router::Abandoned(size_t lost, const std::string& pipe) {
  std::lock_guard lock(durations_mu_);
  abandoned_logs_ += lost;
  if (std::find(abandoning_pipes_.begin(), abandoning_pipes_.end(), pipe) ==
      abandoning_pipes_.end()) {
    abandoning_pipes_.push_back(pipe);
  }
}

void Router::RecordDurations(const std::vector<std::pair<ilog::SharedText, size_t>>& runs,
                             size_t total, double nanos) {
  // Each message's routing is its share of the batch's: the batch is routed as a whole.
  const double each = nanos / static_cast<double>(total);
  std::lock_guard lock(durations_mu_);
  for (const auto& [source_id, n] : runs) {
    for (size_t i = 0; i < n; ++i) RecordDuration(source_id, each);
  }
}

void Router::RecordDuration(const std::string& source_id, double nanos) {
  std::shared_ptr<ptypes::StatCollector> collector;
  {
    std::lock_guard lock(stat_collectors_mu_);
    auto it = stat_collectors_.find(source_id);
    if (it != stat_collectors_.end()) collector = it->second;
  }
  if (collector == nullptr) {
    log::Debug("No stat collector found for source %s", source_id);
    return;
  }
  auto& histogram = process_durations_[source_id];
  if (histogram == nullptr) {
    auto made = metrics::NewHistogram(base::Sprintf("%s|router_process_dur", source_id),
                                      ProcessDurationLayers(), collector, histogram_options_);
    if (!made.status || made.histogram == nullptr) {
      log::Debug(
          "Failed to create new histogram for router processing durations. Will use noop "
          "histogram. err: %v",
          made.status ? base::Error("nil histogram") : made.status.error());
      histogram = std::make_unique<metrics::NoOpHistogram>();
    } else {
      histogram = std::move(made.histogram);
    }
    (void)histogram->Start();
  }
  histogram->RecordValue(nanos);
}

std::shared_ptr<Router> NewRouter(std::shared_ptr<input::combined::Manager> combined,
                                  RouterOptions options) {
  return std::make_shared<Router>(std::move(combined), std::move(options));
}

}  // namespace mv::pipeline
