/*
 * Turns log files on disk into pod containers: `List` expands both layouts, `getContainer` parses
 * each path and looks for the container in its pod, and `getPod` answers from the cache or, on a
 * miss with the cool-down over, from the API. An unknown pod or container comes back as a null
 * pointer and a failure as an error; either one skips just that file. A failed glob or a stopped
 * context ends the whole listing instead. Between listings the strategy keeps the pods, the time
 * of the last request and the last errors by path.
 */
#include "internal/discover/kubernetes/strategy.h"

#include <cstdlib>
#include <typeinfo>

#include "base/sprintf.h"
#include "base/strings.h"
#include "internal/discover/file/glob.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::discover::kubernetes {
namespace {

constexpr char kSeparator = '/';

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",";
    out += parts[i];
  }
  return out;
}

// The root as a literal start of a pattern: its wildcard characters escaped.
std::string EscapeForPattern(std::string_view root) {
  std::string out;
  for (char c : root) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  while (out.size() > 1 && out.back() == kSeparator) out.pop_back();
  return out;
}

}  // namespace

// Without a pod the labels print as an empty map and the owners as "[]"; several owners are
// separated by a blank.
std::string Container::PlusString() const {
  std::map<std::string, std::string> labels;
  std::string owners = "[]";
  if (pod) {
    labels = pod->Metadata.Labels;
    owners = "[";
    for (size_t i = 0; i < pod->Metadata.OwnerReferences.size(); ++i) {
      if (i > 0) owners += " ";
      owners += pod->Metadata.OwnerReferences[i].PlusString();
    }
    owners += "]";
  }
  return base::Sprintf(
      "{name:%s dockerID:%s podName:%s podID:%s namespace:%s logPath:%s labels:%v owners:%s}", name,
      docker_id, pod_name, pod_id, namespace_name, log_path, labels, owners);
}

// The number of pieces below the root picks the layout: two for the older, three for the newer. A
// path outside the root leaves no pieces and ends in the "unsupported" error, like any other
// depth.
base::Result<ParsedPath> parsePath(std::string_view root, std::string_view path) {
  // Pieces below the root; with the standard root this is the path less "/var/log/pods".
  std::string_view r = root;
  while (r.size() > 1 && r.back() == kSeparator) r.remove_suffix(1);
  std::vector<std::string> pieces;
  // The byte after the root must be a slash, so "/var/log/pods2/x" does not count as below
  // "/var/log/pods".
  if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == kSeparator) {
    pieces = base::Split(path.substr(r.size() + 1), std::string_view(&kSeparator, 1));
  }
  if (pieces.size() == 2) {
    const std::string& pod_dir = pieces[0];
    const std::string& file = pieces[1];
    // A UID in its usual text form has 36 characters: 32 hex digits and 4 hyphens.
    if (pod_dir.size() != 36) {
      return base::Fail(base::Sprintf("invalid pod id, pre 1.14 path %s", path));
    }
    // The last "_" ends the name, so "my_app_0.log" gives "my_app". With "_0.log" the position is
    // 0 and the name would be empty, which is an error.
    const size_t us = file.rfind('_');
    if (us == std::string::npos || us < 1) {
      return base::Fail(base::Sprintf("container name not found, pre 1.14 path %s", path));
    }
    ParsedPath p{pod_dir, file.substr(0, us)};
    log::Trace("pre k1.14 path: podID: %q, containerName: %q", p.pod_id, p.container_name);
    return p;
  }
  if (pieces.size() == 3) {
    const std::string& pod_dir = pieces[0];
    // A 32-character directory name is the pod id as a whole. This has to come before the length
    // check below, which would reject it.
    if (pod_dir.size() == 32) {
      ParsedPath p{pod_dir, pieces[1]};
      log::Trace("exceptional old path: %q podID: %q,containerName: %q", path, p.pod_id,
                 p.container_name);
      return p;
    }
    if (pod_dir.size() < 36) {
      return base::Fail(base::Sprintf("invalid pod id length, 1.14+ path: %s", path));
    }
    // The UID is cut from the end, so the namespace and pod name need no parsing:
    // "kube-system_dns_" plus a UID has 52 characters, and the id starts at 16.
    ParsedPath p{pod_dir.substr(pod_dir.size() - 36), pieces[1]};
    if (p.container_name.empty()) {
      return base::Fail(base::Sprintf("container name not found, 1.14+ path: %s", path));
    }
    log::Trace("k1.14+ path: podID: %q,containerName: %q", p.pod_id, p.container_name);
    return p;
  }
  log::Trace("unsupported log path format %s", path);
  return base::Fail(base::Sprintf("unsupported log path format %s", path));
}

std::string DockerID(std::string_view container_id) {
  if (container_id.starts_with("docker://")) return std::string(container_id.substr(9));
  return std::string(container_id);
}

std::string ControllerLogicalName(std::string_view owner_name) {
  // Only the last "-" counts: "my-web-5d8f7c9b6" gives "my-web", and a name without one is
  // returned whole.
  const size_t dash = owner_name.rfind('-');
  if (dash == std::string_view::npos) return std::string(owner_name);
  return std::string(owner_name.substr(0, dash));
}

// `clock_` is a reference, so a clock passed in the options must outlive the strategy. The options
// are taken by value, which lets the root and node name be moved out.
Strategy::Strategy(k8sext::APIClientPtr client, filter::Filter filter, std::string name,
                   StrategyOptions options)
    : client_(std::move(client)),
      filter_(std::move(filter)),
      name_(std::move(name)),
      root_(std::move(options.root)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      node_name_(options.node_name.empty() ? host::HostName() : std::move(options.node_name)) {}

base::Result<std::unique_ptr<Strategy>> NewStrategy(const records::SourceDef& def,
                                                    StrategyOptions options) {
  const records::SourceDef copy = def;
  // The client comes first, so its error is the one reported when the rules are malformed as well.
  auto client = options.clients != nullptr ? options.clients->Request() : k8sext::GetAPIClient();
  if (!client) return base::Fail(client.error());
  auto filter = filter::NewFilter(copy.Pods, "K8s");
  if (!filter) return base::Fail(filter.error());
  std::string name = base::Sprintf("K8sPodWatcher-incl:%s-excl:%s", Join(copy.Pods.Include),
                                   Join(copy.Pods.Exclude));
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<Strategy>(
      new Strategy(std::move(*client), std::move(*filter), std::move(name), std::move(options)));
}

base::Result<std::vector<watcher::WatchItemPtr>> Strategy::List(const base::ContextPtr& ctx) {
  log::Trace("%s listContainers", name_);
  const std::string root = EscapeForPattern(root_);
  // Three levels below the root for the newer layout, two for the older one further down. Since
  // the depths differ, no file is listed twice.
  auto new_format = file::Glob(root + "/*/*/*.log");
  if (!new_format) {
    log::Trace("%s unable to get new format log files %v", name_, new_format.error());
    return base::Fail(base::Sprintf("unable to get new format log files %v", new_format.error()));
  }
  auto old_format = file::Glob(root + "/*/*.log");
  if (!old_format) {
    log::Trace("%s unable to get old format log files %v", name_, old_format.error());
    return base::Fail(base::Sprintf("unable to get old format log files %v", old_format.error()));
  }
  std::vector<std::string> paths = std::move(*new_format);
  paths.insert(paths.end(), std::make_move_iterator(old_format->begin()),
               std::make_move_iterator(old_format->end()));
  log::Trace("%s files found, len: %d", name_, paths.size());

  std::vector<watcher::WatchItemPtr> out;
  // Collected afresh and stored only at the end of a full listing. A path that recovered or
  // vanished drops out, so its next failure is logged as an error again, while a listing cut short
  // keeps the earlier record.
  std::map<std::string, std::string> failed;
  for (const std::string& path : paths) {
    // A listing cut short by the watcher's stop has no answer: a partial one would read as
    // containers gone.
    if (ctx && ctx->Done()) return base::Fail(ctx->Err().error());
    log::Trace("%s found file: %q", name_, path);
    auto c = getContainer(ctx, path);
    // Stopping during the API request surfaces as an error of this path; checking again here
    // reports the stop instead of logging a failed container.
    if (!c && ctx && ctx->Done()) return base::Fail(ctx->Err().error());
    if (!c) {
      const std::string& text = c.error().message();
      auto prev = failed_paths_.find(path);
      if (prev == failed_paths_.end() || prev->second != text) {
        log::Error("%s failed to get container for path: %v, err: %v", name_, path, c.error());
      } else {
        log::Debug("%s failed to get container for path: %v, err: %v", name_, path, c.error());
      }
      // The error stays with this path, and the remaining files are still listed.
      failed[path] = text;
      continue;
    }
    if (!*c) {
      log::Trace("%s got empty container for file %v. It might be an init container", name_, path);
      // Skipped for the cool-down, not resolved: its last failure still counts as told.
      if (auto prev = failed_paths_.find(path); prev != failed_paths_.end()) {
        failed[path] = prev->second;
      }
      continue;
    }
    const Container& container = **c;
    // These keys must equal the ones that the "namespace" and "pod" rules are translated to; under
    // another key the condition would find no label and fail.
    const filter::Labels labels = {{"namespace_name", container.namespace_name},
                                   {"pod_name", container.pod_name}};
    if (filter_.ShouldInclude(labels)) {
      if (log::TraceOn()) {
        log::Trace("%s included container: %+v, file: %s", name_, container, path);
      }
      out.push_back(std::move(*c));
    } else if (log::TraceOn()) {
      log::Trace("%s excluded container: %+v, file: %s", name_, container, path);
    }
  }
  failed_paths_ = std::move(failed);
  log::Trace("%s found containers len: %d", name_, out.size());
  return out;
}

// Ends in one of three ways, which `List` tells apart: an error for a bad path or a failed
// request, null for an unknown pod or container, or a filled container.
base::Result<std::shared_ptr<const Container>> Strategy::getContainer(const base::ContextPtr& ctx,
                                                                      const std::string& path) {
  auto parsed = parsePath(root_, path);
  if (!parsed) {
    log::Trace("%s unable to parse log path: %s", name_, parsed.error());
    return base::Fail(base::Sprintf("unable to parse log path: %s", parsed.error()));
  }
  log::Trace("%s podID:%s containerName:%s", name_, parsed->pod_id, parsed->container_name);
  auto pod = getPod(ctx, parsed->pod_id);
  if (!pod) {
    log::Trace("%s get pod error: %s", name_, pod.error());
    return base::Fail(base::Sprintf("get pod error: %s", pod.error()));
  }
  if (!*pod) return std::shared_ptr<const Container>();
  const PodPtr& p = *pod;
  // Kubernetes reports init containers in a separate status list, so their log files find no match
  // here and end as null.
  for (const k8sext::ContainerStatus& status : p->Status.ContainerStatuses) {
    if (log::TraceOn()) log::Trace("%s podStatus %+v", name_, status);
    if (status.Name != parsed->container_name) continue;
    auto c = std::make_shared<Container>();
    c->name = parsed->container_name;
    c->docker_id = DockerID(status.ContainerID);
    c->pod_name = p->Metadata.Name;
    c->pod_id = parsed->pod_id;
    c->namespace_name = p->Metadata.Namespace;
    c->log_path = path;
    // Sharing ownership keeps this pod alive after `getPod` swaps in a new cache.
    c->pod = p;
    if (log::TraceOn()) log::Trace("%s found matching container %+v", name_, *c);
    return std::shared_ptr<const Container>(std::move(c));
  }
  if (log::TraceOn()) {
    log::Trace("%s unable to find container: %v in pod: %+v", name_, parsed->container_name, *p);
  }
  return std::shared_ptr<const Container>();
}

base::Result<Strategy::PodPtr> Strategy::getPod(const base::ContextPtr& ctx,
                                                const std::string& pod_id) {
  // A hit has no age limit: the pod stays as last fetched until a miss for some pod brings a new
  // listing.
  if (auto it = pods_.find(pod_id); it != pods_.end()) {
    if (log::TraceOn()) log::Trace("%s cached pod: %+v", name_, *it->second);
    return it->second;
  }
  const base::SteadyTime now = clock_.SteadyNow();
  // With a request at 10 s, a miss at 12 s returns null because 13 > 12, and a miss at 13 s asks
  // again. When one listing meets several unknown pods, the first miss spends the request and
  // later ones within 3 s get null.
  if (last_api_access_ && *last_api_access_ + kAPICoolDown > now) {
    log::Trace("%s skipping due to cooldown pod: %v", name_, pod_id);
    return PodPtr();
  }
  // Set before the request, so that a failed listing also waits out the cool-down.
  last_api_access_ = now;
  auto list = client_->GetPodsByNode(node_name_, ctx);
  if (!list) {
    log::Trace("%s API error: %v", name_, list.error());
    return base::Fail(base::Sprintf("API error %v", list.error()));
  }
  if (log::TraceOn()) log::Trace("%s API response %+v", name_, *list);
  // A failed request has returned by now, so the old cache survives it. The new map is filled on
  // the side and then moved in, which also drops pods that left the node.
  std::map<std::string, PodPtr> pods;
  for (k8sext::Pod& pod : list->Items) {
    log::Trace("inserting pod with uid: %s", pod.Metadata.UID);
    // Copied out first, because the next line moves the whole pod away.
    std::string uid = pod.Metadata.UID;
    pods[std::move(uid)] = std::make_shared<const k8sext::Pod>(std::move(pod));
  }
  pods_ = std::move(pods);
  if (auto it = pods_.find(pod_id); it != pods_.end()) {
    if (log::TraceOn()) log::Trace("%s new pod: %+v", name_, *it->second);
    return it->second;
  }
  log::Trace("pod not found after api call podID: %s", pod_id);
  // Null rather than an error: `List` skips the file and tries it again next time, when the pod
  // may be known.
  return PodPtr();
}

// Copies what `getContainer` stored in the item; an item of another type leaves `def` as it was.
void Strategy::PopulateSrcDef(records::SourceDef& def, const watcher::WatchItem& item) {
  const auto* c = dynamic_cast<const Container*>(&item);
  if (c == nullptr) {
    log::Warn("expected WatchItem to be of type container but got %s", watcher::ItemTypeName(item));
    return;
  }
  def.PodNamespace = c->namespace_name;
  def.PodName = c->pod_name;
  def.ContainerName = c->name;
  def.Path = c->log_path;
}

std::map<std::string, std::string> Strategy::GetCustomAttributes(const watcher::WatchItem& item) {
  std::map<std::string, std::string> out;
  const auto* c = dynamic_cast<const Container*>(&item);
  // An item of another type gets no attributes at all, and no warning is logged.
  if (c == nullptr) return out;
  if (c->pod) {
    // The prefix keeps pod labels apart from the fixed keys: a label "pod_name" becomes
    // "labels.pod_name" and cannot clash with the one set below.
    for (const auto& [k, v] : c->pod->Metadata.Labels) out[base::Sprintf("labels.%s", k)] = v;
    // With several owner references, the first alone describes the controller; with none, the
    // three controller keys are absent.
    if (const auto& owners = c->pod->Metadata.OwnerReferences; !owners.empty()) {
      out["controllerKind"] = owners.front().Kind;
      out["controllerName"] = owners.front().Name;
      out["controllerLogicalName"] = ControllerLogicalName(owners.front().Name);
    }
  }
  // These five are set even without a pod, since they come from the container's own fields.
  out["pod_name"] = c->pod_name;
  out["pod_id"] = c->pod_id;
  out["container_name"] = c->name;
  out["docker_id"] = c->docker_id;
  out["namespace_name"] = c->namespace_name;
  return out;
}

}  // namespace mv::discover::kubernetes
