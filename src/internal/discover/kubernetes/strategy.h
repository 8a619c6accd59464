// The Kubernetes pod-log discovery strategy: which container log files of the pods on this node
// are to be followed.
//
// The containers of a node's pods write their output under the node's pod log directory, in one
// of two layouts: "<root>/<namespace>_<pod>_<uid>/<container>/<n>.log" and the older
// "<root>/<uid>/<container>_<n>.log". Each listing expands both, ties each file to its pod by the
// pod UID in its path and to its container through the pod's container statuses, and keeps the
// files whose pod the include and exclude rules select (labels "pod_name" and "namespace_name").
// Pods come from the in-cluster API client, at most one listing of the node's pods in any 3 s,
// and only when a path names a pod that is not cached; every successful listing replaces the
// pod cache whole.
//
// Made by the source watcher for "K8s" definitions. Thread-safety: the pod cache and the time of
// the last listing change only in `List`, which the watcher calls from its own task;
// `PopulateSrcDef`, `GetCustomAttributes` and `ID` read nothing but the item, which never changes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "internal/discover/filter/filter.h"
#include "internal/discover/watcher/types/types.h"
#include "pkg/k8sext/client.h"
#include "records/source.h"

namespace mv::discover::kubernetes {

inline constexpr std::string_view kPodLogRoot = "/var/log/pods";
// The shortest time between two pod listings of one strategy.
inline constexpr std::chrono::seconds kAPICoolDown{3};

// One container log file of a pod.
class Container : public watcher::WatchItem {
 public:
  std::string ID() const override { return log_path; }
  std::string PlusString() const;
  std::string String() const { return PlusString(); }

  std::string name;       // from the path
  std::string docker_id;  // the runtime id, "docker://" removed
  std::string pod_name;
  std::string pod_id;  // from the path
  std::string namespace_name;
  std::string log_path;  // exactly as listed
  // Labels and owner references, shared with the pod cache and never changed.
  std::shared_ptr<const k8sext::Pod> pod;
};

struct ParsedPath {
  std::string pod_id;
  std::string container_name;
};

// The pod UID and container name of a log file under `root`, by the file's depth below it.
base::Result<ParsedPath> parsePath(std::string_view root, std::string_view path);
// A container status id without a leading "docker://"; other runtimes' prefixes stay.
std::string DockerID(std::string_view container_id);
// An owner's name up to its last "-" (a replica set's "web-5d8f7c9b6" gives "web").
std::string ControllerLogicalName(std::string_view owner_name);

struct StrategyOptions {
  std::string root = std::string(kPodLogRoot);
  // Times the cool-down; the real clock when null.
  base::Clock* clock = nullptr;
  // The node whose pods are listed; the agent's host name when empty.
  std::string node_name;
  // The agent's API clients (its services'); the process's when null.
  k8sext::Clients* clients = nullptr;
};

class Strategy : public watcher::Strategy {
 public:
  std::map<std::string, std::string> GetCustomAttributes(const watcher::WatchItem& item) override;
  base::Result<std::vector<watcher::WatchItemPtr>> List(const base::ContextPtr& ctx) override;
  std::string Name() const override { return name_; }
  void PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) override;

 private:
  friend base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                             StrategyOptions options);
  using PodPtr = std::shared_ptr<const k8sext::Pod>;

  Strategy(k8sext::APIClientPtr client, filter::Filter filter, std::string name,
           StrategyOptions options);
  // No container (and no error) for a path whose pod or container is not known (yet).
  base::Result<std::shared_ptr<const Container>> getContainer(const base::ContextPtr& ctx,
                                                              const std::string& path);
  base::Result<PodPtr> getPod(const base::ContextPtr& ctx, const std::string& pod_id);

  std::map<std::string, PodPtr> pods_;
  k8sext::APIClientPtr client_;
  filter::Filter filter_;
  std::string name_;
  std::optional<base::SteadyTime> last_api_access_;
  // The last error of each path that failed in the previous listing: a path that keeps failing
  // the same way is logged at error level once, not at every listing.
  std::map<std::string, std::string> failed_paths_;
  std::string root_;
  base::Clock& clock_;
  std::string node_name_;
};

// Fails when the agent's request client can't be made (no service-account token) or the rules of
// the definition's `Pods` are malformed; the error is returned unchanged.
base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    StrategyOptions options = {});

}  // namespace mv::discover::kubernetes
