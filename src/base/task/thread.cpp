/*
 * Keeps a process-wide count of running threads per name behind one mutex, and sets the OS-level
 * name of the calling thread. The two are separate: the registry keeps full names, the kernel a
 * shortened one.
 */
#include "base/task/thread.h"

#include <pthread.h>

#include <map>
#include <mutex>

namespace mv::base {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, int> counts;
};

Registry& GetRegistry() {
  // Never destroyed: threads may end while static objects are torn down.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

namespace task_internal {

void RegisterThreadName(const std::string& name) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  ++r.counts[name];
}

void UnregisterThreadName(const std::string& name) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.counts.find(name);
  if (it == r.counts.end()) return;
  // Two threads of one name count 2, then 1; the entry goes at 0, so the listing holds running
  // names only.
  if (--it->second <= 0) r.counts.erase(it);
}

}  // namespace task_internal

std::vector<ThreadNameCount> RunningThreadNames() {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  std::vector<ThreadNameCount> out;
  out.reserve(r.counts.size());
  for (const auto& [name, count] : r.counts) out.push_back({name, count});
  return out;
}

void SetCurrentThreadName(const std::string& name) {
  // The kernel keeps 15 characters and a terminator.
  const std::string short_name = name.substr(0, 15);
  // Linux rejects a longer name outright instead of cutting it, hence the shortening above.
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace mv::base
