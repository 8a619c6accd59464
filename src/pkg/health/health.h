// Component health: the registry of health functions, the health views shown on the local
// metrics endpoint, and the `Manager`, the reporter that turns the registered components into
// health entries and saves them through the backend pusher.
//
// Every component (histograms, HTTP clients, pipes, pushers, ...) reports through the one record
// `Health` and registers its function itself when it starts, in the registry it was given: the
// services of its agent instance, or the process's `DefaultRegistry()` where nothing gave one.
// A test makes a registry of its own and needs no reset.
//
// A registry is guarded by its own mutex (the health mutex) and safe from any thread. Collecting
// entries calls every health function with that mutex held, so a health function must not call
// `Register` or `UnRegister`. Once `UnRegister` returns, the component's function is neither
// running nor called again, so an owner may unregister and then destroy what its function reads.
// The endpoint's lock is always taken before the health mutex, never after. A registry outlives
// every component registered in it and every manager reporting it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "pkg/stopper/stopper.h"
#include "records/records.h"

namespace mv::exp {
class Endpoint;
class JsonText;
}  // namespace mv::exp

namespace mv::health {

using Status = std::string;
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusNOK = "nok";

// A metric of a component: a boolean, a text or a number.
using MetricValue = std::variant<bool, std::string, double>;

// The metrics of one health, by key in ascending byte order, used as a `std::map` of them is. A
// health function makes one at every look at its component (a thousand sources' page makes six
// thousand): the few metrics lie in one block, not in a tree node each. As in a vector, a
// reference to a value holds until the next key is added.
class MetricMap {
 public:
  using key_type = std::string;
  using mapped_type = MetricValue;
  using value_type = std::pair<std::string, MetricValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = size_t;

  MetricMap() = default;
  MetricMap(std::initializer_list<value_type> items);
  MetricMap(const std::map<std::string, MetricValue>& m);  // NOLINT: read as the map it was

  // The value of `key`, added (false) when missing.
  MetricValue& operator[](std::string_view key) {
    auto it = LowerBound(key);
    if (it == items_.end() || it->first != key) it = Add(it, key, false);
    return it->second;
  }
  // Throws std::out_of_range when `key` is missing.
  MetricValue& at(std::string_view key);
  const MetricValue& at(std::string_view key) const;
  iterator find(std::string_view key) {
    auto it = LowerBound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<MetricMap*>(this)->find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // Adds `key` with `value` unless it is there; the place of the key and whether it was added.
  template <typename V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    auto it = LowerBound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    return {Add(it, key, std::forward<V>(value)), true};
  }
  // As `emplace`; a key after every other, given `end()`, is added without a search.
  template <typename V>
  iterator emplace_hint(const_iterator hint, std::string_view key, V&& value) {
    if (hint == items_.end() && (items_.empty() || Before(items_.back().first, key))) {
      return Add(items_.end(), key, std::forward<V>(value));
    }
    return emplace(key, std::forward<V>(value)).first;
  }
  size_t erase(std::string_view key);
  void clear() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.begin(); }
  const_iterator cend() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  friend bool operator==(const MetricMap& a, const MetricMap& b) { return a.items_ == b.items_; }
  friend bool operator==(const MetricMap& a, const std::map<std::string, MetricValue>& b);

 private:
  // Room for the metrics of most components at the first key.
  static constexpr size_t kRoom = 8;
  // Keys are added in order more often than not, and most differ in their first byte.
  iterator LowerBound(std::string_view key) {
    if (items_.empty() || Before(items_.back().first, key)) return items_.end();
    return std::lower_bound(
        items_.begin(), items_.end(), key,
        [](const value_type& item, std::string_view k) { return Before(item.first, k); });
  }
  static bool Before(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }
  template <typename V>
  iterator Add(iterator at, std::string_view key, V&& value) {
    if (items_.capacity() == 0) {
      items_.reserve(kRoom);
      at = items_.begin();
    }
    return items_.emplace(at, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<V>(value)));
  }

  std::vector<value_type> items_;
};

struct Health {
  health::Status Status;
  MetricMap Metrics;
};

using Fn = std::function<std::shared_ptr<Health>()>;

// A field that a view of a component writes itself: its key and the writer of its value.
struct ViewField {
  std::string_view key;
  std::function<void(exp::JsonText&)> write;
};

// Who the entries are about. The agent's runtime context is above this package, so the program
// gives a function that reads it; until then the fields are empty.
struct Identity {
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
};

// Where the reporter saves entries: the backend pusher's `SaveHealth`.
using SaveFn = std::function<base::Status(const records::HealthEntry&)>;

// A registration that withdraws only itself: once a later registration of the same name has
// replaced it (a component of a new instance under the name of one still stopping), resetting it
// leaves the newer one in place. Move-only; reset when destroyed. Same guarantees as
// `UnRegister` once `Reset` returns.
class Registry;
class Registration {
 public:
  Registration() = default;
  // A registration kept elsewhere than in a registry (a table of a test's own): `withdraw` runs
  // on the first `Reset`.
  explicit Registration(std::function<void()> withdraw);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Withdraws the registration unless another one of its name has replaced it; later calls do
  // nothing.
  void Reset();
  bool active() const { return held_ != nullptr; }

 private:
  friend class Registry;
  Registration(Registry* registry, std::shared_ptr<const void> entry)
      : registry_(registry), held_(std::move(entry)) {}

  // A registry's own handle holds its entry (two words, nothing made for it: every source holds
  // a few); with no registry, `held_` is the withdraw function.
  Registry* registry_ = nullptr;
  std::shared_ptr<const void> held_;
};

// The health functions of the components of one agent (the instances it runs one after the
// other share it), with the identity their entries carry and the count of entries saved.
class Registry {
 public:
  // Shows each view on `endpoint` (which must outlive the registry), or nowhere when null.
  explicit Registry(exp::Endpoint* endpoint = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets (or replaces, renewing its time) the component's health function and shows its view on
  // the local endpoint.
  void Register(const std::string& name, Fn fn);
  void UnRegister(const std::string& name);
  // As `Register`, with a handle that withdraws only this registration. The handle must be reset
  // before the registry goes.
  Registration Hold(const std::string& name, Fn fn);

  // The view of one component as the local endpoint shows it; null when the name is unknown.
  nlohmann::json View(const std::string& name);
  // Writes the text of `View(name)` without a value tree, with `fields` (in ascending key order,
  // once each) written in, each over the component's field of the same key. The fields are
  // written with the health mutex held. `health`, when not empty, is called in place of the
  // component's function: a view that writes some of the fields itself need not have the
  // function make them.
  void WriteView(const std::string& name, exp::JsonText& w, std::span<const ViewField> fields,
                 const Fn& health = nullptr);
  // The entries of the registered components: every one when `all`, else those whose status is
  // not "ok". Never fails.
  std::vector<records::HealthEntry> Get(bool all);
  // The entries as of `now` (their timestamp); what `Get` and the reporter use.
  std::vector<records::HealthEntry> Collect(bool all, std::chrono::system_clock::time_point now);

  void SetIdentitySource(std::function<Identity()> fn);

  // Health entries saved without error by every manager reporting this registry.
  uint32_t SuccessCount() const { return success_count_.load(); }
  // Counts one saved entry; returns the new count.
  uint32_t AddSuccess() { return success_count_.fetch_add(1) + 1; }

  // The number of registered names.
  size_t Size();
  // Where the views are shown; null for nowhere.
  exp::Endpoint* endpoint() const { return endpoint_; }

 private:
  friend class Registration;
  struct Data;
  std::shared_ptr<const void> Insert(const std::string& name, Fn fn);
  void Remove(const std::string& name, const void* only);
  // Withdraws the entry that `Hold` gave, unless a later one of its name replaced it.
  void Release(const void* entry);
  // As `WriteView`; `self`, when not null, is the entry whose view is written: while it is the
  // registered one, it needs no search.
  void WriteViewOf(const std::string& name, const void* self, exp::JsonText& w,
                   std::span<const ViewField> fields, const Fn& health);

  exp::Endpoint* const endpoint_;
  std::unique_ptr<Data> d_;
  std::atomic<uint32_t> success_count_{0};
};

// The process's registry, shown on the process's endpoint: what the agent's instances share and
// what a component uses when it was given none. Never destroyed.
Registry& DefaultRegistry();

// The health reporter of one agent instance. Every 60 s it sends the entries of the components
// of its registry that are not "ok"; about once an hour (and at the tick where the registry's
// success count is exactly 3) it sends every component. Start and Stop are safe from any thread.
class Manager : public stopper::BlockingStopper {
 public:
  static constexpr std::chrono::seconds kTick{60};
  static constexpr std::chrono::seconds kFullReportAfter{3540};

  explicit Manager(SaveFn save, Registry& registry, base::Clock& clock = base::RealClock());
  ~Manager() override;

  std::string Name() const override { return "HealthManager"; }
  void Start();
  void Stop(stopper::Done done) override;

  // Ticks fully handled so far; lets tests wait for the reporter without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  void Run();
  base::Status SendToPusher(bool all);

  SaveFn save_;
  Registry& registry_;
  base::Clock& clock_;
  std::atomic<int32_t> is_running_{0};
  base::Chan<bool> stop_{0};
  base::SysTime last_report_time_;
  std::atomic<uint64_t> ticks_handled_{0};
  base::NamedThread thread_;
};

std::unique_ptr<Manager> NewManager(SaveFn save, Registry& registry,
                                    base::Clock& clock = base::RealClock());

namespace internal {
// The time a view shows as "since": RFC 3339 in local time with up to nine fractional digits,
// trailing zeros dropped.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);
}  // namespace internal

}  // namespace mv::health
