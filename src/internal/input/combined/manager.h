// Manager: the two-way membership table between source ids and the combined groups they belong
// to. A workflow can merge several sources into one group; the group's pipes are filed with the
// router under the group id, and every message of every member must reach them. A source that is
// not combined is recorded as the only member of a group whose id is its own source id.
//
// One manager per agent instance. The pipeline manager's task records and removes members; the
// router's task asks, for every message it routes, which groups the message's source belongs to.
//
// Thread-safety: every operation is safe from any thread; each holds one mutex for its whole
// length, so every call is atomic with respect to the others. Query results are fresh lists that
// belong to the caller. `Start` and `Stop` take no lock (an atomic flag guards them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/running_flag.h"
#include "pkg/health/health.h"
#include "pkg/stopper/stopper.h"

namespace mv::exp {
class JsonText;
}  // namespace mv::exp

namespace mv::input::combined {

inline constexpr std::string_view kManagerName = "CombinedSourceManager";
inline constexpr std::string_view kHealthName = "combined";

class Manager : public base::Startable {
 public:
  // `health` is where it registers its health (its instance's registry, which outlives it).
  explicit Manager(health::Registry& health = health::DefaultRegistry())
      : health_registry_(health) {}
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Records that the source belongs to the group, in both directions. Repeating a pair changes
  // nothing.
  void Add(const std::string& source_id, const std::string& group_id);
  // Removes the source from each of its groups, drops the groups left without members and forgets
  // the source. Nothing happens for a source that was never recorded.
  void DeleteBySourceID(const std::string& source_id);

  // The source's groups, each once, in no defined order; empty when the source is unknown.
  std::vector<std::string> GetGroupsBySourceID(std::string_view source_id) const;
  // The same into `out` (cleared first), reusing its storage: the router's per-message form.
  void GetGroupsBySourceID(std::string_view source_id, std::vector<std::string>& out) const;
  // Every member of the group; empty when the group is unknown.
  std::vector<std::string> GetSourceByGroupID(std::string_view group_id) const;
  // The members of the group other than `source_id`; empty when the group is unknown or holds only
  // that source.
  std::vector<std::string> GetSourceByGroupIDIgnoringGivenSourceID(
      std::string_view group_id, std::string_view source_id) const;
  // Forgets every membership. The running flag and the health registration stay as they are.
  void Clear();

  // Registers the health function under "combined" (the first call only); always succeeds.
  base::Status Start() override;
  // Unregisters it (when running); always succeeds.
  base::Status Stop() override;
  std::string Name() const override { return std::string(kManagerName); }

  // Status "ok"; "groups" and "sources": the two tables as JSON objects from id to an object of
  // member ids (each true), as text; "component": "combined_source_manager".
  std::shared_ptr<health::Health> Health() const;
  // The health view as "/debug/vars" shows it: "groups" and "sources" as JSON objects.
  nlohmann::json VarsView() const;
  // The text of `VarsView()`, written without a value tree.
  void WriteVarsView(exp::JsonText& w) const;

 private:
  using Set = std::set<std::string, std::less<>>;
  using Table = std::map<std::string, Set, std::less<>>;

  // Moves a source of `solo_` into the two tables, before it gains a group or a member.
  void UnSoloLocked(const std::string& id);
  // One of the two tables with the sources of `solo_` in it, as JSON.
  nlohmann::json TableJsonLocked(const Table& table) const;
  // The text of `TableJsonLocked(table)`, written into `w` or as a string of its own.
  void WriteTableLocked(const Table& table, exp::JsonText& w) const;
  std::string TableTextLocked(const Table& table) const;

  mutable std::mutex mu_;
  base::RunningFlag running_;
  health::Registry& health_registry_;
  health::Registration health_;
  // The sources that are the only member of their own group and belong to no other: what a source
  // that is not combined is, so almost every source. One entry each instead of two in each table;
  // an id here is in neither table, as a source or as a group.
  Set solo_;
  Table source_groups_;
  Table group_sources_;
};

std::shared_ptr<Manager> NewManager(health::Registry& health = health::DefaultRegistry());

}  // namespace mv::input::combined
