/*
 * Turns the engine's container listing into watch items and describes a followed container as a
 * log file source. NewStrategy compiles the rules and fixes the name and root; List filters one
 * listing into Item objects, which PopulateSrcDef and GetCustomAttributes read back without asking
 * the engine again. The only state that changes between calls is the set of skip messages, kept so
 * that an unusable ID is not logged on every listing.
 */
#include "internal/discover/ecs/strategy.h"

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/log/log.h"

namespace mv::discover::ecs {
namespace {}  // namespace

Strategy::Strategy(std::shared_ptr<dockerext::EngineClient> client, filter::Filter filter,
                   std::string name, std::string root)
    : client_(std::move(client)),
      filter_(std::move(filter)),
      name_(std::move(name)),
      root_(std::move(root)) {}

base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    Strategy::Options options) {
  records::SourceDef copy = def;
  std::shared_ptr<dockerext::EngineClient> client = std::move(options.client);
  if (client == nullptr) {
    auto c = dockerext::Client();
    if (!c) return std::unexpected(c.error());
    client = *c;
  }
  auto f = filter::NewFilter(copy.Containers, "ECS");
  if (!f) return std::unexpected(f.error());
  std::string name =
      base::Sprintf("ECSWatcher-incl:%s-excl:%s", base::Join(copy.Containers.Include, ","),
                    base::Join(copy.Containers.Exclude, ","));
  // Trailing slashes are dropped because PopulateSrcDef adds its own separator:
  // "/tmp/root/containers/" becomes "/tmp/root/containers".
  std::string root = std::move(options.containers_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The constructor is private and NewStrategy is a friend, so std::make_unique could not be used
  // here.
  return std::unique_ptr<Strategy>(
      new Strategy(std::move(client), std::move(*f), std::move(name), std::move(root)));
}

base::Result<std::vector<watcher::WatchItemPtr>> Strategy::List(const base::ContextPtr& ctx) {
  auto listed = client_->ContainerList(ctx);
  if (!listed) {
    return base::Fail(
        base::Error::Wrap(base::Sprintf("failed to list containers via docker client, err: %v",
                                        listed.error().message()),
                          listed.error()));
  }
  // Keyed by ID, so the result comes out in ID order whatever the engine's order, and a repeated
  // ID yields one item, the last.
  std::map<std::string, watcher::WatchItemPtr> by_id;
  std::set<std::string> skipped;
  for (dockerext::Container& c : *listed) {
    if (!dockerext::IsValidContainerID(c.id)) {
      std::string line =
          base::Sprintf("Skipping discovery for %s reason: %s", c.id, "invalid container id");
      if (!skip_lines_.contains(line)) log::Debug("%s", line);
      skipped.insert(std::move(line));
      continue;
    }
    filter::Labels labels(c.labels.begin(), c.labels.end());
    if (!filter_.ShouldInclude(labels)) continue;
    // Sorted so that the joined name does not depend on the order in which the engine lists them.
    std::sort(c.names.begin(), c.names.end());
    // The ID is copied, not moved: the right side of the assignment runs first, so a moved ID
    // could leave the wrong key.
    by_id[c.id] = std::make_shared<Item>(base::Join(c.names, "-"), std::move(c.image), c.id,
                                         std::move(c.labels));
  }
  // Replaced rather than merged: an ID that leaves the listing and later returns is logged again,
  // and old lines do not pile up.
  skip_lines_ = std::move(skipped);
  std::vector<watcher::WatchItemPtr> out;
  out.reserve(by_id.size());
  for (auto& [id, item] : by_id) out.push_back(std::move(item));
  return out;
}

void Strategy::PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) {
  const auto* it = dynamic_cast<const Item*>(&item);
  if (it == nullptr) {
    log::Warn("expected WatchItem to be of type container but got %s", watcher::ItemTypeName(item));
    return;
  }
  std::string id = it->ID();
  def.ContainerImage = it->image();
  def.ContainerName = it->name();
  def.ContainerID = id;
  def.Path = base::Sprintf("%s/%s/%s-json.log", root_, id, id);
}

std::map<std::string, std::string> Strategy::GetCustomAttributes(const watcher::WatchItem& item) {
  std::map<std::string, std::string> out;
  const auto* it = dynamic_cast<const Item*>(&item);
  if (it == nullptr) {
    log::Warn("expected WatchItem to be of type container but got %s", watcher::ItemTypeName(item));
    return out;
  }
  for (const auto& [k, v] : it->labels()) out.emplace(base::Sprintf("labels.%s", k), v);
  return out;
}

}  // namespace mv::discover::ecs
