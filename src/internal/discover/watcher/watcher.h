// The source watcher: follows one discoverable source definition (a file path or pattern, a
// container, ECS container or Kubernetes pod filter) and keeps the pipeline manager in step.
//
// When it starts, and then every 5 s, it asks its strategy which items match now; for each new
// item it sends, for each rule it serves, an "Add" of a definition of that one item, and for each
// item that has vanished for longer than the missing grace a "Remove". The first listing runs at
// once because a file tailer skips what its file holds when it is made: every line written before
// the first listing would be lost, at start and at every reload. Items that a later listing finds
// are new since the watcher started: their definitions say `ReadFromStart`, so their files are
// read from their start. The grace keeps a source whose
// file a rotation renames away and re-creates between two listings: its tailer follows the
// rotation itself, and removing and re-adding it would read the new file from its end. An item
// that is listed again within the grace sends nothing. A refresh sends all its "Add"s (listing
// order, then rule order) before its "Remove"s. A failed listing is logged and changes nothing
// (it neither starts nor ends an item's absence). A rule added to a watcher that already knows
// items gets their "Add"s at once, also of items missing within the grace, so a late workflow
// misses nothing. Operations in a row for one channel are handed over together, a batch at a time
// (`kSendBatch`): the watcher waits once per batch for the pipeline manager to take them all, not
// once per operation.
//
// Watchers are shared within an agent instance: `NewWatcher` keeps them in the table it is given
// (the instance's watch master's), per source type under a key made of what decides the listing,
// and hands out the same watcher for an equal definition. A watcher leaves its table when it
// stops. Instances keep tables of their own, so that one instance never takes over a watcher
// that another one stops.
//
// Stopping is prompt: `Stop` ends the watcher's context, which also ends a send that waits for the
// pipeline manager and a listing that waits on I/O; an item whose "Add"s did not all go out is not
// recorded.
//
// Thread-safety: `NewWatcher`, `AddRuleDef`, `Start` and `Stop` may be called from any task. The
// strategy is used only on the watcher's own task. `mu_` guards the rules, the provider and the
// known items; it is held across the sends of a batch of items, never across a listing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "internal/attributes/provider.h"
#include "internal/discover/watcher/types/types.h"
#include "pkg/stopper/stopper.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::runtime {
class Services;
}  // namespace mv::runtime

namespace mv::discover::watcher {

inline constexpr std::chrono::seconds kRefreshInterval{5};
// How long an item may be missing from the listings before its sources are removed: two
// intervals, so that one listing that falls between a rotation's rename and create (or one that
// is late on a busy machine) removes nothing.
inline constexpr std::chrono::seconds kMissingGrace{2 * kRefreshInterval};
// Operations sent together at most, and items whose operations a refresh makes at a time: a
// thousand new files are handed over in a few waits for the pipeline manager, not a thousand,
// without holding all their definitions at once.
inline constexpr size_t kSendBatch = 64;
inline constexpr size_t kItemBatch = 64;

// Makes the strategy of a definition; the default is `GetStrategy`.
using StrategyFactory =
    std::function<base::Result<std::unique_ptr<Strategy>>(const records::SourceDef& def)>;

class Watcher;
class WatcherTable;

struct WatcherOptions {
  base::Clock* clock = nullptr;  // times the refreshes; default the real clock
  std::chrono::nanoseconds interval = kRefreshInterval;
  // An item is removed at the first listing at least this long after the first listing that
  // missed it (it vanished before that one, so it has been gone for longer). Zero removes it at
  // the first listing that misses it.
  std::chrono::nanoseconds missing_grace = kMissingGrace;
  StrategyFactory new_strategy;  // null: GetStrategy with `services`
  // The clients the strategies list through (the instance's); null: the process's.
  const runtime::Services* services = nullptr;
  // Where the watcher of an equal definition is found and the new one is filed (the instance's
  // watch master's); null: nowhere, the watcher is shared with nobody.
  std::shared_ptr<WatcherTable> table;
};

// The watchers of one agent instance by source type and key. Entries are weak: the watch
// master's register and the callers own watchers, and a watcher nobody holds any more is simply
// gone. Thread-safety: safe from any thread.
class WatcherTable {
 public:
  WatcherTable();
  WatcherTable(const WatcherTable&) = delete;
  WatcherTable& operator=(const WatcherTable&) = delete;

  // The running or not yet started watcher of `type` filed under `key`; null when none.
  std::shared_ptr<Watcher> Find(std::string_view type, std::string_view key);
  // Files `w` under its type and key, in place of what was filed there.
  void File(const std::shared_ptr<Watcher>& w);
  // Takes out the entry of `w`'s type and key when it is `w`'s or its watcher is gone: a later
  // watcher of the same key may have taken it.
  void Leave(const Watcher& w);

 private:
  struct TypeTable {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<Watcher>, std::less<>> watchers;
  };
  // Null for a type that is not watched.
  TypeTable* Of(std::string_view type);

  // The watched types, fixed when the table is made.
  std::map<std::string, TypeTable, std::less<>> by_type_;
};

class Watcher : public stopper::BlockingStopper {
 public:
  Watcher(records::SourceDef def, std::string key, std::unique_ptr<Strategy> strategy,
          WatcherOptions options);
  ~Watcher() override;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Adds one rule the watcher serves; sends the "Add"s of the items it already knows for it.
  // Every call replaces the attribute provider.
  void AddRuleDef(const std::string& wf_name, const records::RuleDef& rule,
                  const base::Chan<records::PipelineOp>& output,
                  std::shared_ptr<attributes::Provider> attrs, const records::FilterDef& filter);

  // Starts the watcher's task; does nothing when it runs or has stopped.
  void Start();
  // Stops the task and signals `done` once the watcher has left its table; signals at once when
  // the watcher is not running.
  void Stop(stopper::Done done) override;
  std::string Name() const override { return name_; }

  const records::SourceDef& sourceDef() const { return source_def_; }
  const std::string& key() const { return key_; }
  bool IsRunning() const { return is_running_.load() == 1; }
  // True once `Stop` began; a stopping watcher is not handed out again.
  bool stopping() const { return stopped_.load(); }
  // Ids of the known items (also those missing within the grace), sorted; for tests.
  std::vector<std::string> KnownIDsForTest() const;

 private:
  struct OutputAndRule {
    std::string wf_name;
    base::Chan<records::PipelineOp> output;
    records::RuleDef rule_def;
    records::FilterDef filter_def;
  };
  // An item's definition is the watcher's own populated from the item, which the watcher keeps
  // anyway: made again when it is sent rather than kept, a thousand items do not hold a thousand
  // copies of what is the same for all but a few fields.
  struct Known {
    WatchItemPtr item;
    bool read_from_start = false;  // as it was when the item was added
    // When a listing first missed the item; empty while it is listed.
    std::optional<base::SteadyTime> missing_since;
  };

  void Run();
  void Refresh();
  // Sends the "Add"s of the new items (item, its id) and records those whose "Add"s all went out.
  void AddItems(const std::vector<std::pair<const WatchItemPtr*, const std::string*>>& fresh,
                bool is_new);
  // Forgets the items and sends their "Remove"s.
  void RemoveItems(std::span<const std::string> ids);
  // The definition of `item`: the watcher's populated from it. Strategies populate a definition
  // from the item alone, so this is what the item's "Add" carried.
  records::SourceDef DefOf(const WatchItem& item, bool read_from_start) const;
  static records::PipelineOp OpOf(const OutputAndRule& r, const char* operation,
                                  records::SourceDef def);
  // Sends `operation` of each definition for each of `rules`, in that order; returns how many of
  // the definitions (from the first) had all their operations taken.
  size_t SendItemsLocked(const char* operation, std::vector<records::SourceDef>&& defs,
                         std::span<const OutputAndRule> rules);
  void LeaveTable();

  const records::SourceDef source_def_;
  const std::string key_;
  const std::unique_ptr<Strategy> strategy_;
  const std::string name_;
  const std::weak_ptr<WatcherTable> table_;
  base::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds missing_grace_;

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::shared_ptr<attributes::Provider> attr_prov_;
  std::vector<OutputAndRule> output_and_rules_;
  std::unordered_map<std::string, Known> items_;
  bool listed_once_ = false;  // the watcher's task only

  std::atomic<int32_t> is_running_{0};
  std::atomic<bool> stopped_{false};
  std::mutex thread_mu_;  // guards the thread and ticker between Start and Stop
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread thread_;
};

// The strategy of a definition by its type. This is the one place that names the strategies:
// "File", "Docker", "ECS" and "K8s" have theirs; any other type fails with
// "unsupported sourceType %s". The container strategies list through the engine client of
// `services`, the pod strategy through its Kubernetes clients; null: the process's.
base::Result<std::unique_ptr<Strategy>> GetStrategy(const records::SourceDef& def,
                                                    const runtime::Services* services = nullptr);

// The key under which equal definitions share a watcher: "File" "%s|%s" (source id, group name),
// "K8s" "%s-%v" (source id, pods filter), "Docker" "%v|%s" (containers filter, group name),
// "ECS" "%v" (containers filter); empty for other types.
std::string UniqueWatcherName(const records::SourceDef& def);

// The running or not yet started watcher of an equal definition in `options.table`, or a new one
// (filed there).
base::Result<std::shared_ptr<Watcher>> NewWatcher(const records::SourceDef& def,
                                                  const WatcherOptions& options = {});

}  // namespace mv::discover::watcher
