// The container discovery strategy: which containers of the local engine a `containers` input
// follows.
//
// Every listing asks the engine for its running containers and judges each by the input's
// include and exclude rules, one name at a time with the image ("name" keeps the leading "/"):
// the first name the rules accept makes the container followed. Skipped containers get one debug
// line "Skipping discovery for %s reason: %s" while they keep being skipped; the set of lines
// already written is the strategy's own and holds only what the last listing skipped, so it does
// not grow with the containers that come and go. Never listed: the agent's own container (when
// it runs as one, its id is a prefix of the listed id) and an id that is not hexadecimal or is
// shorter than 12 characters, since the id goes into paths and source ids.
//
// Made by the source watcher for "Docker" definitions. Thread-safety: the watcher calls it from
// its own task only; `Name` is fixed at construction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/discover/filter/filter.h"
#include "internal/discover/watcher/types/types.h"
#include "internal/runtime/cpu_tracker.h"
#include "pkg/dockerext/client.h"
#include "records/source.h"

namespace mv::discover::docker {

inline constexpr std::string_view kReasonSelf = "self exclusion";
inline constexpr std::string_view kReasonFilteredOut = "filtered out";
inline constexpr std::string_view kReasonInvalidID = "invalid container id";

// One listed container, the engine's summary record held whole.
class Item : public watcher::WatchItem {
 public:
  explicit Item(dockerext::Container c) : c_(std::move(c)) {}
  std::string ID() const override { return c_.id; }
  const dockerext::Container& container() const { return c_; }

 private:
  dockerext::Container c_;
};

class Strategy : public watcher::Strategy {
 public:
  struct Options {
    // Default: the process-wide client (`dockerext::Client`).
    std::shared_ptr<dockerext::EngineClient> client;
    // The agent's own container id; default: `runtime::SelfContainerID()` when the agent runs as
    // a container, else none. Only an id of 12 or more hexadecimal characters excludes anything.
    std::optional<std::string> self_id;
  };

  std::map<std::string, std::string> GetCustomAttributes(const watcher::WatchItem& item) override;
  base::Result<std::vector<watcher::WatchItemPtr>> List(const base::ContextPtr& ctx) override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) override;

 private:
  friend base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                             Options options);
  Strategy(std::shared_ptr<dockerext::EngineClient> client, filter::Filter filter, std::string name,
           std::string self_id);
  // The reason to skip a container, or empty to follow it.
  std::string_view ExcludeReason(const dockerext::Container& c) const;

  std::shared_ptr<dockerext::EngineClient> cli_;
  filter::Filter filter_;
  std::string name_;
  std::string self_id_;
  std::set<std::string> skip_lines_;  // written for the last listing
};

// "DockerWatcher-incl:%s-excl:%s" with the include and exclude rules each joined by ",".
// Fails when the engine client cannot be made or a rule is invalid.
base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    Strategy::Options options = {});

}  // namespace mv::discover::docker
