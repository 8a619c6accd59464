// The ECS discovery strategy: which containers of an ECS container instance an `ecs` input
// follows, and where their logs are.
//
// Every listing asks the local engine for its running containers and judges each by the input's
// rules over the container's own engine labels (the ECS agent's "com.amazonaws.ecs.*" labels; no
// task-metadata endpoint is asked). The logs are not read through the engine: a followed
// container's definition points at the JSON log file the engine writes for it,
// "<root>/<id>/<id>-json.log", which the file tailer reads. An id that is not hexadecimal or is
// shorter than 12 characters is never listed, since it goes into that path (one debug line while
// it keeps being listed).
//
// Made by the source watcher for "ECS" definitions. Thread-safety: the watcher calls it from its
// own task only; `Name` is fixed at construction.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/discover/filter/filter.h"
#include "internal/discover/watcher/types/types.h"
#include "pkg/dockerext/client.h"
#include "records/source.h"

namespace mv::discover::ecs {

inline constexpr std::string_view kDefaultContainersRoot = "/var/lib/docker/containers";

// One listed container.
class Item : public watcher::WatchItem {
 public:
  Item(std::string name, std::string image, std::string id,
       std::map<std::string, std::string> labels)
      : name_(std::move(name)),
        image_(std::move(image)),
        id_(std::move(id)),
        labels_(std::move(labels)) {}
  std::string ID() const override { return id_; }
  // The names, sorted and joined by "-".
  const std::string& name() const { return name_; }
  const std::string& image() const { return image_; }
  const std::map<std::string, std::string>& labels() const { return labels_; }

 private:
  std::string name_;
  std::string image_;
  std::string id_;
  std::map<std::string, std::string> labels_;
};

class Strategy : public watcher::Strategy {
 public:
  struct Options {
    // Default: the process-wide client (`dockerext::Client`).
    std::shared_ptr<dockerext::EngineClient> client;
    // Where the engine keeps its containers' folders.
    std::string containers_root = std::string(kDefaultContainersRoot);
  };

  std::map<std::string, std::string> GetCustomAttributes(const watcher::WatchItem& item) override;
  base::Result<std::vector<watcher::WatchItemPtr>> List(const base::ContextPtr& ctx) override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) override;

 private:
  friend base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                             Options options);
  Strategy(std::shared_ptr<dockerext::EngineClient> client, filter::Filter filter, std::string name,
           std::string root);

  std::shared_ptr<dockerext::EngineClient> client_;
  filter::Filter filter_;
  std::string name_;
  std::string root_;
  std::set<std::string> skip_lines_;  // written for the last listing
};

// "ECSWatcher-incl:%s-excl:%s" with the include and exclude rules each joined by ",".
// Fails when the engine client cannot be made or a rule is invalid.
base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    Strategy::Options options = {});

}  // namespace mv::discover::ecs
