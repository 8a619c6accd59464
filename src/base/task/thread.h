// Named threads and the registry of running ones.
//
// A component's long-lived loop owns a `NamedThread`: a std::jthread whose OS-level name is set
// (first 15 characters, the kernel's limit) so that it shows in top, gdb and core dumps, and which
// is counted in a process-wide registry while it runs. `RunningThreadNames` lists the registry
// (full names with how many threads of each run) for the logger's panic dump. Like std::jthread,
// destroying a NamedThread requests stop and joins. The registry is thread-safe.
#pragma once

#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mv::base {

struct ThreadNameCount {
  std::string name;
  int count = 0;
  friend bool operator==(const ThreadNameCount&, const ThreadNameCount&) = default;
};

// Running named threads by name, sorted by name.
std::vector<ThreadNameCount> RunningThreadNames();

// Sets the calling thread's OS-level name (truncated to 15 characters).
void SetCurrentThreadName(const std::string& name);

namespace task_internal {
void RegisterThreadName(const std::string& name);
void UnregisterThreadName(const std::string& name);
}  // namespace task_internal

class NamedThread {
 public:
  NamedThread() = default;

  // Starts `fn` on a new thread named `name`. `fn` takes no arguments or a std::stop_token.
  template <typename F>
  NamedThread(std::string name, F&& fn) {
    task_internal::RegisterThreadName(name);
    try {
      thread_ = std::jthread([name, fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        struct Unregister {
          const std::string& name;
          ~Unregister() { task_internal::UnregisterThreadName(name); }
        } unregister{name};
        SetCurrentThreadName(name);
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
          fn(std::move(stop));
        } else {
          fn();
        }
      });
    } catch (...) {
      task_internal::UnregisterThreadName(name);
      throw;
    }
    name_ = std::move(name);
  }

  NamedThread(NamedThread&&) noexcept = default;
  // Like std::jthread: stops and joins the thread this one held.
  NamedThread& operator=(NamedThread&&) noexcept = default;
  ~NamedThread() = default;

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  bool request_stop() { return thread_.request_stop(); }
  std::stop_token get_stop_token() const { return thread_.get_stop_token(); }
  std::thread::id get_id() const { return thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace mv::base
