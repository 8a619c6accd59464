// The two interfaces through which a source watcher uses its discovery strategy.
//
// A watcher (internal/discover/watcher) does not know how to find files, containers or pod log
// files itself: when it starts and then every 5 s it asks its `Strategy` for the items that match
// now and keeps the pipeline manager in step with them. The file, container, ECS and Kubernetes pod
// strategies implement these interfaces.
//
// Thread-safety: the watcher calls `List` and `GetCustomAttributes` only on its own task, one call
// at a time; `Name` may be called from any task, so a strategy fixes its name when it is made.
// `PopulateSrcDef` reads nothing but the item and what the strategy fixed when it was made, since
// the watcher makes an item's definition again whenever it sends one, also for a rule that joins
// from another task. `ID` of an item must be callable from any task once the item is made.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "records/source.h"

namespace mv::discover::watcher {

// One discovered item: a file, a container, a container of a pod.
class WatchItem {
 public:
  virtual ~WatchItem() = default;
  // The item's identity: unique within one listing and the same in every listing, since the
  // watcher keys its known items by it.
  virtual std::string ID() const = 0;
};

using WatchItemPtr = std::shared_ptr<const WatchItem>;

// A discovery strategy: what a watcher asks which items match now.
class Strategy {
 public:
  virtual ~Strategy() = default;

  // The custom tags of an item (a container's name, a pod's labels, a file's pattern); the
  // watcher registers them under the item's source id when it first lists the item. May be empty.
  virtual std::map<std::string, std::string> GetCustomAttributes(const WatchItem& item) = 0;

  // The items that match now. An error means this listing has no answer: the watcher logs it and
  // changes nothing. `ctx` is the watcher's stop context: a strategy that waits on I/O gives up
  // when it ends, so that a watcher stops promptly.
  virtual base::Result<std::vector<WatchItemPtr>> List(const base::ContextPtr& ctx) = 0;

  // The watcher's display name, in its log lines and as a blocking stopper.
  virtual std::string Name() const = 0;

  // Writes the item's own fields (path, container id/name/image, pod name and namespace, ...) into
  // `def`, a copy of the watcher's template, so that it describes one concrete source. The same
  // item always writes the same fields, so an item's "Remove"s carry what its "Add"s carried. For
  // "Docker" and "ECS" the container id written has at least 12 characters.
  virtual void PopulateSrcDef(records::SourceDef& def, const WatchItem& item) = 0;
};

// The readable name of an item's own type, for the warning a strategy logs when the watcher hands
// it an item of another strategy.
inline std::string ItemTypeName(const WatchItem& item) {
  const char* mangled = typeid(item).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? readable : mangled;
  std::free(readable);
  return out;
}

}  // namespace mv::discover::watcher
