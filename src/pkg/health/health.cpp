#include "pkg/health/health.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/ticker.h"
#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"
#include "pkg/exp/local_time.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "records/text_forms.h"

namespace mv::health {
namespace {

const std::set<std::string>& EntryFieldKeys() {
  static const std::set<std::string> keys = {"running",       "component",
                                             "error.count",   "error.count.ten_minutes",
                                             "success.count", "success.count.ten_minutes"};
  return keys;
}

nlohmann::json ToJson(std::string_view text) { return text; }
nlohmann::json ToJson(const ViewField& f) {
  std::string text;
  exp::JsonText w(text, exp::JsonText::BadText::kRefuse);
  f.write(w);
  return nlohmann::json::parse(text);
}
nlohmann::json ToJson(const MetricValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return std::get<double>(v);
}

void Write(exp::JsonText& w, std::string_view text) { w.String(text); }
void Write(exp::JsonText& w, const ViewField& f) { f.write(w); }
void Write(exp::JsonText& w, const MetricValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else {
    w.Number(std::get<double>(v));
  }
}

// The order of two keys, as the maps of keys order them; most keys differ in their first byte.
[[gnu::always_inline]] inline int KeyOrder(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  }
  return a.compare(b);
}

// Calls `field(key, value)` for each field of a component's view, in ascending key order and
// once per key: "since" (while the component is the registered one), "status" (unless empty), the
// metrics, which win over those two where a key is the same, and the view's own `fields`, which
// win over all. `value` is a text, a metric or a view's field.
template <typename Field>
void ForEachViewField(std::string_view since, const Health& h, std::span<const ViewField> fields,
                      Field&& field) {
  struct Fixed {
    std::string_view key, text;
  } fixed[2];
  size_t n = 0;
  if (!since.empty()) fixed[n++] = {"since", since};
  if (!h.Status.empty()) fixed[n++] = {"status", h.Status};
  size_t f = 0, x = 0;
  auto m = h.Metrics.begin();
  const auto m_end = h.Metrics.end();
  for (;;) {
    // The next of the fixed fields and the metrics; a fixed field under a metric's key is passed.
    enum { kNone, kMetric, kFixed } next = kNone;
    std::string_view key;
    if (m != m_end) {
      next = kMetric;
      key = m->first;
      if (f < n) {
        const int order = KeyOrder(fixed[f].key, key);
        if (order < 0) {
          next = kFixed;
          key = fixed[f].key;
        } else if (order == 0) {
          ++f;
        }
      }
    } else if (f < n) {
      next = kFixed;
      key = fixed[f].key;
    }
    // A field of the view's own comes first, and over the other of its key.
    if (x < fields.size()) {
      const int order = next == kNone ? -1 : KeyOrder(fields[x].key, key);
      if (order <= 0) {
        field(fields[x].key, fields[x]);
        ++x;
        if (order == 0) {
          if (next == kMetric) {
            ++m;
          } else {
            ++f;
          }
        }
        continue;
      }
    }
    if (next == kMetric) {
      field(key, m->second);
      ++m;
    } else if (next == kFixed) {
      field(key, fixed[f].text);
      ++f;
    } else {
      return;
    }
  }
}

double NumberOr0(const MetricMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  const double* d = std::get_if<double>(&it->second);
  return d ? *d : 0;
}

// The properties as one JSON object in ascending key order. Numbers that JSON cannot hold make
// the encoding fail.
base::Result<std::string> EncodeProperties(const std::map<std::string, MetricValue>& props) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : props) {
    if (!first) out += ',';
    first = false;
    out += records::JsonQuote(key);
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      out += records::JsonQuote(*s);
    } else {
      const double d = std::get<double>(value);
      if (!std::isfinite(d)) {
        return base::Fail(base::Sprintf("json: unsupported value: %v", d));
      }
      out += records::JsonFloat(d);
    }
  }
  out += '}';
  return out;
}

std::string PropsText(const std::map<std::string, MetricValue>& props) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : props) {
    if (!first) out += ' ';
    first = false;
    out += key + ":";
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      out += *s;
    } else {
      out += base::Sprintf("%v", std::get<double>(value));
    }
  }
  return out + "]";
}

records::HealthEntry BuildEntry(const std::string& name, const Health& h, const Identity& id,
                                int64_t now_ms) {
  records::HealthEntry e;
  e.OrgID = id.OrgID;
  e.ConfID = id.ConfID;
  e.Tag = id.Tag;
  e.Host = host::HostName();
  e.Type = std::string(records::kHealthEntryType);
  e.Name = name;
  if (auto it = h.Metrics.find("component"); it != h.Metrics.end()) {
    if (const std::string* s = std::get_if<std::string>(&it->second)) e.Component = *s;
  }
  e.Status = h.Status;
  // The component's own "running" flag when it gives one, so a stopped component does not
  // report itself as running; components without the flag are running while registered.
  e.Running = true;
  if (auto it = h.Metrics.find("running"); it != h.Metrics.end()) {
    if (const bool* b = std::get_if<bool>(&it->second)) e.Running = *b;
  }
  e.ErrorCount = NumberOr0(h.Metrics, "error.count");
  e.ErrorCountTenMinutes = NumberOr0(h.Metrics, "error.count.ten_minutes");
  e.SuccessCount = NumberOr0(h.Metrics, "success.count");
  e.SuccessCountTenMinutes = NumberOr0(h.Metrics, "success.count.ten_minutes");
  std::map<std::string, MetricValue> props;
  for (const auto& [key, value] : h.Metrics) {
    if (!EntryFieldKeys().contains(key)) props.emplace(key, value);
  }
  auto encoded = EncodeProperties(props);
  if (encoded) {
    e.Properties = *encoded;
  } else {
    log::Error("failed to marshaling properties, component: %s, propertiesMap: %v, err: %v", name,
               PropsText(props), encoded.error());
  }
  e.Timestamp = now_ms;
  return e;
}

}  // namespace

MetricMap::MetricMap(std::initializer_list<value_type> items) {
  items_.reserve(std::max(kRoom, items.size()));
  for (const value_type& item : items) emplace(item.first, item.second);
}

MetricMap::MetricMap(const std::map<std::string, MetricValue>& m) {
  items_.reserve(std::max(kRoom, m.size()));
  items_.assign(m.begin(), m.end());
}

MetricValue& MetricMap::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("health metric: " + std::string(key));
  return it->second;
}

const MetricValue& MetricMap::at(std::string_view key) const {
  return const_cast<MetricMap*>(this)->at(key);
}

size_t MetricMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  items_.erase(it);
  return 1;
}

bool operator==(const MetricMap& a, const std::map<std::string, MetricValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second;
  });
}

struct Registry::Data {
  // A registered component; it is also its view on the endpoint, which holds it until the view
  // is withdrawn or replaced.
  struct Component final : exp::HealthView {
    std::string name;
    Fn fn;
    std::chrono::system_clock::time_point since;
    // Views calling `fn` outside the health mutex; `UnRegister` waits for them to finish.
    // Guarded by the health mutex, as is `registered`: whether the table holds this component.
    mutable int in_flight = 0;
    mutable bool registered = false;
    // Its entry in the table while `registered`: a handle lets go of its own registration without
    // a search by name (a thousand sources' names share long prefixes, and each stop withdraws a
    // few of them).
    std::map<std::string_view, std::shared_ptr<Component>>::iterator entry;
    Registry* registry = nullptr;

    const std::string& ViewName() const override { return name; }
    nlohmann::json ViewValue() const override { return registry->View(name); }
    void WriteView(exp::JsonText& w) const override {
      registry->WriteViewOf(name, this, w, {}, nullptr);
    }
  };

  // Calls `use(since, health)` with the health of the component registered under `name` (its
  // function, or `instead` when not empty, called outside the health mutex, which is held again
  // for `use`) and, while it is still the registered one, the time it registered; false when the
  // name is unknown.
  template <typename Use>
  bool WithView(const std::string& name, const Component* self, const Fn& instead,
                exp::LocalTimeText& times, Use&& use) {
    const Component* c = nullptr;
    std::shared_ptr<const Component> found;  // holds a component found by its name
    {
      std::lock_guard lock(mu);
      if (self != nullptr && self->registered) {
        c = self;  // the view that the endpoint holds is the registered one: no search
      } else {
        auto it = components.find(name);
        if (it == components.end()) return false;
        found = it->second;
        c = found.get();
      }
      ++c->in_flight;
    }
    std::shared_ptr<Health> h;
    try {
      const Fn& fn = instead ? instead : c->fn;
      h = fn ? fn() : nullptr;
    } catch (...) {
      h = nullptr;
    }
    std::unique_lock lock(mu);
    // Only the withdrawal of a component waits for its views, once it is no longer registered.
    if (--c->in_flight == 0 && !c->registered) views_done.notify_all();
    if (!h) h = std::make_shared<Health>();
    char since[exp::LocalTimeText::kMaxSize];
    const size_t since_size = c->registered ? times.Write(c->since, since) : 0;
    use(std::string_view(since, since_size), *h);
    return true;
  }
  using Table = std::map<std::string_view, std::shared_ptr<Component>>;

  // Where `name` goes in the table: the first entry not below it. Found in a few steps from the
  // entry of the name added last while it is that close (the components of one source are added
  // one after the other and lie close by name: a search would compare their long shared prefixes
  // a dozen times), else by a search.
  Table::iterator PlaceOf(std::string_view name) {
    constexpr int kSteps = 4;
    if (last_added != nullptr) {
      auto it = last_added->entry;
      if (it->first < name) {
        for (int i = 0; i < kSteps; ++i) {
          if (++it == components.end() || name <= it->first) return it;
        }
      } else {
        for (int i = 0; i < kSteps; ++i) {
          if (it == components.begin()) return it;
          auto before = std::prev(it);
          if (before->first < name) return it;
          it = before;
        }
      }
    }
    return components.lower_bound(name);
  }

  std::mutex mu;  // the health mutex
  std::condition_variable views_done;
  // By name: each key is a view of its own component's name, so that a thousand sources'
  // components keep their names once (the endpoint's view and the handle hold the component).
  Table components;
  // The component registered last while it is registered.
  const Component* last_added = nullptr;
  std::function<Identity()> identity;
};

Registry::Registry(exp::Endpoint* endpoint) : endpoint_(endpoint), d_(std::make_unique<Data>()) {}

Registry::~Registry() {
  if (endpoint_ == nullptr) return;
  std::vector<std::string> names;
  {
    std::lock_guard lock(d_->mu);
    for (const auto& [name, c] : d_->components) names.emplace_back(name);
  }
  for (const auto& n : names) endpoint_->UnPublishHealth(n);
}

Registry& DefaultRegistry() {
  static Registry* r =
      new Registry(&exp::DefaultEndpoint());  // never destroyed: read by tasks until the very end
  return *r;
}

void Registry::SetIdentitySource(std::function<Identity()> fn) {
  std::lock_guard lock(d_->mu);
  d_->identity = std::move(fn);
}

std::shared_ptr<const void> Registry::Insert(const std::string& name, Fn fn) {
  auto c = std::make_shared<Data::Component>();
  c->name = name;
  c->fn = std::move(fn);
  c->since = std::chrono::system_clock::now();
  c->registry = this;
  std::shared_ptr<Data::Component> replaced;  // let go of outside the health mutex
  // The components beside it by name, whose views tell the endpoint where its view goes.
  std::shared_ptr<const Data::Component> before, after;
  {
    std::lock_guard lock(d_->mu);
    // One search for a name that is new, the ordinary case. The key views the name of the
    // component it leads to, so a replaced one's entry takes the new one's name as its key.
    c->registered = true;
    auto it = d_->PlaceOf(c->name);
    if (it != d_->components.end() && it->first == c->name) {
      auto node = d_->components.extract(it++);
      replaced = std::exchange(node.mapped(), c);
      replaced->registered = false;
      node.key() = c->name;
      c->entry = d_->components.insert(it, std::move(node));
    } else {
      c->entry = d_->components.emplace_hint(it, c->name, c);
    }
    d_->last_added = c.get();
    if (endpoint_ != nullptr) {
      if (c->entry != d_->components.begin()) before = std::prev(c->entry)->second;
      if (auto next = std::next(c->entry); next != d_->components.end()) after = next->second;
    }
  }
  if (endpoint_ != nullptr) {
    endpoint_->PublishHealth(std::shared_ptr<const exp::HealthView>(c), before.get(), after.get());
  }
  log::Debug("component %s has successfully registered to health.", name);
  return c;
}

// Removes the name's registration; with `only`, only when it is still that one.
void Registry::Remove(const std::string& name, const void* only) {
  std::shared_ptr<const Data::Component> gone;
  {
    std::unique_lock lock(d_->mu);
    decltype(d_->components)::iterator it;
    if (only != nullptr) {
      // The component itself knows where it is filed while it is the registered one.
      const auto* c = static_cast<const Data::Component*>(only);
      if (!c->registered) return;
      it = c->entry;
    } else {
      it = d_->components.find(name);
      if (it == d_->components.end()) return;
    }
    // The caller's name may be the component's own, which outlives this function.
    gone = std::move(it->second);
    d_->components.erase(it);
    gone->registered = false;
    if (d_->last_added == gone.get()) d_->last_added = nullptr;
    // A view may be calling the function right now; its owner is about to go away.
    d_->views_done.wait(lock, [&] { return gone->in_flight == 0; });
  }
  // Whatever is shown under the name goes, the component's view or one that replaced it.
  if (endpoint_ != nullptr) endpoint_->UnPublishHealth(*gone);
  log::Debug("component %s unregistered from health.", name);
}

void Registry::Register(const std::string& name, Fn fn) { (void)Insert(name, std::move(fn)); }

void Registry::UnRegister(const std::string& name) { Remove(name, nullptr); }

Registration Registry::Hold(const std::string& name, Fn fn) {
  // The handle holds the registry's entry, so that it is told apart from a later one of its name;
  // the entry keeps the name.
  return Registration(this, Insert(name, std::move(fn)));
}

void Registry::Release(const void* entry) {
  const auto* c = static_cast<const Data::Component*>(entry);
  Remove(c->name, c);
}

size_t Registry::Size() {
  std::lock_guard lock(d_->mu);
  return d_->components.size();
}

std::vector<records::HealthEntry> Registry::Collect(bool all,
                                                    std::chrono::system_clock::time_point now) {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * 1000;
  std::vector<records::HealthEntry> out;
  {
    std::lock_guard lock(d_->mu);
    const Identity id = d_->identity ? d_->identity() : Identity{};
    for (const auto& entry : d_->components) {
      const Data::Component& c = *entry.second;
      std::shared_ptr<Health> h = c.fn ? c.fn() : nullptr;
      if (!h) h = std::make_shared<Health>();
      if (!all && h->Status == kStatusOK) continue;
      out.push_back(BuildEntry(c.name, *h, id, now_ms));
    }
  }
  log::Trace("entries queried for health, entries size %d.", out.size());
  return out;
}

Registration::Registration(std::function<void()> withdraw) {
  if (withdraw != nullptr)
    held_ = std::make_shared<const std::function<void()>>(std::move(withdraw));
}

Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), held_(std::move(other.held_)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    registry_ = std::exchange(other.registry_, nullptr);
    held_ = std::move(other.held_);
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (held_ == nullptr) return;
  // Let go of before withdrawing: the withdrawal may end what holds this handle.
  const std::shared_ptr<const void> held = std::move(held_);
  if (Registry* registry = std::exchange(registry_, nullptr); registry != nullptr) {
    registry->Release(held.get());
  } else {
    (*static_cast<const std::function<void()>*>(held.get()))();
  }
}

nlohmann::json Registry::View(const std::string& name) {
  nlohmann::json view = nlohmann::json::object();
  exp::LocalTimeText times;
  const bool known =
      d_->WithView(name, nullptr, nullptr, times, [&](std::string_view since, const Health& h) {
        ForEachViewField(since, h, {}, [&](std::string_view key, const auto& value) {
          view[std::string(key)] = ToJson(value);
        });
      });
  return known ? view : nullptr;
}

void Registry::WriteView(const std::string& name, exp::JsonText& w,
                         std::span<const ViewField> fields, const Fn& health) {
  WriteViewOf(name, nullptr, w, fields, health);
}

void Registry::WriteViewOf(const std::string& name, const void* self, exp::JsonText& w,
                           std::span<const ViewField> fields, const Fn& health) {
  const auto write = [&](std::string_view since, const Health& h) {
    char before = '{';
    ForEachViewField(since, h, fields, [&](std::string_view key, const auto& value) {
      w.Key(before, key);
      before = ',';
      Write(w, value);
    });
    w.EndObject(before);
  };
  if (!d_->WithView(name, static_cast<const Data::Component*>(self), health, w.local_times(),
                    write)) {
    w.Null();
  }
}

std::vector<records::HealthEntry> Registry::Get(bool all) {
  return Collect(all, std::chrono::system_clock::now());
}

Manager::Manager(SaveFn save, Registry& registry, base::Clock& clock)
    : save_(std::move(save)), registry_(registry), clock_(clock), last_report_time_(clock.Now()) {}

Manager::~Manager() {
  if (is_running_.exchange(0) == 1) {
    (void)stop_.Send(true);
  }
}

void Manager::Start() {
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return;
  if (thread_.joinable()) thread_.join();
  thread_ = base::NamedThread("health-manager", [this] { Run(); });
}

void Manager::Stop(stopper::Done done) {
  int32_t expected = 1;
  if (is_running_.compare_exchange_strong(expected, 0)) {
    (void)stop_.Send(true);
    log::Debug("%s stopped", Name());
  }
  done.Signal();
}

void Manager::Run() {
  log::Debug("%s started", Name());
  auto ticker = clock_.NewTicker(kTick);
  for (;;) {
    std::optional<bool> stop;
    std::optional<base::SysTime> tick;
    base::Select sel;
    const int k_stop = sel.Recv(stop_, &stop);
    sel.Recv(ticker->C(), &tick);
    if (sel.Wait() == k_stop) {
      ticker->Stop();
      return;
    }
    log::Trace("health manager is running.");
    const bool all = registry_.SuccessCount() == 3 ||
                     clock_.Now() - last_report_time_ > std::chrono::seconds(kFullReportAfter);
    if (auto st = SendToPusher(all); !st) {
      log::Error(
          "failed to write components health data to elasticsearch backend. all: %v, "
          "err: %v",
          all, st.error());
    }
    if (all) {
      last_report_time_ = clock_.Now();
      log::Debug("send all components health data for to send all.");
    }
    ticks_handled_.fetch_add(1);
  }
}

base::Status Manager::SendToPusher(bool all) {
  if (all) log::Trace("health data will be pushed for all components, %v.", all);
  base::MultiError errs;
  for (const records::HealthEntry& e : registry_.Collect(all, clock_.Now())) {
    base::Status st = save_ ? save_(e) : base::Fail("no backend pusher");
    if (!st) {
      log::Error("failed to send health data, err: %v", st.error());
      errs.Append(st);
      continue;
    }
    const uint32_t n = registry_.AddSuccess();
    log::Debug("sent health data successfully for component %s, status %s, sent data by %d times",
               e.Component, e.Status, n);
  }
  return errs.ErrorOrNil();
}

std::unique_ptr<Manager> NewManager(SaveFn save, Registry& registry, base::Clock& clock) {
  return std::make_unique<Manager>(std::move(save), registry, clock);
}

std::string internal::Rfc3339Local(std::chrono::system_clock::time_point t) {
  char buf[exp::LocalTimeText::kMaxSize];
  return std::string(buf, exp::LocalTimeText().Write(t, buf));
}

}  // namespace mv::health
