/*
 * Picks the running containers an input follows and copies what identifies them into source
 * definitions. `NewStrategy` settles the client, the rule filter and the own id once; each `List`
 * then judges what the engine returned through `ExcludeReason` and wraps the accepted records in
 * `Item`s. `PopulateSrcDef` and `GetCustomAttributes` read those items without asking the engine
 * again. The one member that changes between listings is `skip_lines_`.
 */
#include "internal/discover/docker/strategy.h"

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "internal/runtime/cpu_tracker.h"
#include "pkg/log/log.h"

namespace mv::discover::docker {
Strategy::Strategy(std::shared_ptr<dockerext::EngineClient> client, filter::Filter filter,
                   std::string name, std::string self_id)
    : cli_(std::move(client)),
      filter_(std::move(filter)),
      name_(std::move(name)),
      self_id_(std::move(self_id)) {}

base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    Strategy::Options options) {
  records::SourceDef copy = def;
  std::shared_ptr<dockerext::EngineClient> client = std::move(options.client);
  if (client == nullptr) {
    auto c = dockerext::Client();
    if (!c) return std::unexpected(c.error());
    client = *c;
  }
  auto f = filter::NewFilter(copy.Containers, "Docker");
  if (!f) return std::unexpected(f.error());
  std::string self;
  // A set but empty `self_id` turns self exclusion off; only an unset one leads to detection.
  if (options.self_id.has_value()) {
    self = *options.self_id;
  } else if (dockerext::IsAgentRunningAsContainer()) {
    self = runtime::SelfContainerID();
  }
  // A host name that is no container id must not exclude containers whose id it happens to
  // start.
  if (!dockerext::IsValidContainerID(self)) self.clear();
  std::string name =
      base::Sprintf("DockerWatcher-incl:%s-excl:%s", base::Join(copy.Containers.Include, ","),
                    base::Join(copy.Containers.Exclude, ","));
  return std::unique_ptr<Strategy>(
      new Strategy(std::move(client), std::move(*f), std::move(name), std::move(self)));
}

std::string_view Strategy::ExcludeReason(const dockerext::Container& c) const {
  if (!dockerext::IsValidContainerID(c.id)) return kReasonInvalidID;
  // Every id starts with the empty string, so without the emptiness check a missing own id would
  // exclude all containers.
  if (!self_id_.empty() && c.id.starts_with(self_id_)) return kReasonSelf;
  filter::Labels labels{{"image", c.image}, {"name", ""}};
  // A container without names never reaches the filter and is filtered out, even under the rule
  // `name=`.
  for (const std::string& n : c.names) {
    labels.find("name")->second = n;
    if (filter_.ShouldInclude(labels)) return {};
  }
  return kReasonFilteredOut;
}

base::Result<std::vector<watcher::WatchItemPtr>> Strategy::List(const base::ContextPtr& ctx) {
  auto listed = cli_->ContainerList(ctx);
  if (!listed) return std::unexpected(listed.error());
  std::vector<watcher::WatchItemPtr> out;
  std::set<std::string> skipped;
  for (dockerext::Container& c : *listed) {
    std::string_view reason = ExcludeReason(c);
    if (reason.empty()) {
      out.push_back(std::make_shared<Item>(std::move(c)));
      continue;
    }
    std::string line = base::Sprintf("Skipping discovery for %s reason: %s", c.id, reason);
    // `skip_lines_` still holds the previous listing's lines here. The whole line is compared, so
    // a container skipped for a new reason is logged again.
    if (!skip_lines_.contains(line)) log::Debug("%s", line);
    skipped.insert(std::move(line));
  }
  // Reached only after a successful listing: a failed one returns early and keeps the old set, so
  // lines already written are not repeated after it.
  skip_lines_ = std::move(skipped);
  return out;
}

void Strategy::PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) {
  const auto* it = dynamic_cast<const Item*>(&item);
  if (it == nullptr) {
    log::Warn("expected WatchItem to be of type container but got %s", watcher::ItemTypeName(item));
    return;
  }
  def.ContainerID = it->container().id;
  def.ContainerImage = it->container().image;
}

std::map<std::string, std::string> Strategy::GetCustomAttributes(const watcher::WatchItem& item) {
  const auto* it = dynamic_cast<const Item*>(&item);
  if (it == nullptr) {
    log::Warn("expected WatchItem to be of type container but got %s", watcher::ItemTypeName(item));
    return {};
  }
  // Names keep their slash: `/web-b` and `/web-a` give `/web-b-/web-a`.
  return {{"containerName", base::Join(it->container().names, "-")},
          {"imageName", it->container().image}};
}

}  // namespace mv::discover::docker
