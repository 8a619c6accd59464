#include "pkg/exp/exp.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/hoststats.h"
#include "base/sprintf.h"
#include "pkg/exp/json_text.h"
#include "pkg/exp/prom_text.h"
#include "pkg/exp/server.h"
#include "pkg/log/log.h"

namespace mv::exp {
namespace {

// The page is read on every look at the variables: plain reads, no stream set-up per look.
nlohmann::json CmdLine() {
  nlohmann::json args = nlohmann::json::array();
  std::string text;
  if (!base::ReadWholeFile("/proc/self/cmdline", text)) return args;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    args.push_back(std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// The memory facts of this process: the allocator's heap figures and the kernel's view of the
// address space, in bytes.
// When tcmalloc replaces malloc, glibc's own figures describe an arena nobody uses; tcmalloc's
// properties are read instead, found at run time so that no build has to link it.
using TcmallocPropertyFn = int (*)(const char*, size_t*);
TcmallocPropertyFn TcmallocProperty() {
  static const auto fn = reinterpret_cast<TcmallocPropertyFn>(
      dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  return fn;
}

nlohmann::json MemStats() {
  nlohmann::json m = nlohmann::json::object();
  if (TcmallocPropertyFn prop = TcmallocProperty(); prop != nullptr) {
    size_t allocated = 0, heap = 0, free_bytes = 0, unmapped = 0;
    prop("generic.current_allocated_bytes", &allocated);
    prop("generic.heap_size", &heap);
    prop("tcmalloc.pageheap_free_bytes", &free_bytes);
    prop("tcmalloc.pageheap_unmapped_bytes", &unmapped);
    m["HeapAlloc"] = allocated;
    m["HeapIdle"] = free_bytes + unmapped;
    m["HeapSys"] = heap;
    m["Mmapped"] = unmapped;
  } else {
    struct mallinfo2 mi = mallinfo2();
    m["HeapAlloc"] = mi.uordblks;
    m["HeapIdle"] = mi.fordblks;
    m["HeapSys"] = mi.arena + mi.hblkhd;
    m["Mmapped"] = mi.hblkhd;
  }
  std::string status;
  if (!base::ReadWholeFile("/proc/self/status", status)) return m;
  static constexpr std::pair<std::string_view, const char*> kKeys[] = {
      {"VmRSS:", "RSS"}, {"VmHWM:", "MaxRSS"}, {"VmSize:", "Sys"}, {"VmData:", "Data"}};
  std::string_view rest = status;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    for (const auto& [key, name] : kKeys) {
      if (!line.starts_with(key)) continue;
      // "VmRSS:\t   1234 kB"
      uint64_t kib = 0;
      for (char c : line.substr(key.size())) {
        if (c >= '0' && c <= '9') {
          kib = kib * 10 + static_cast<uint64_t>(c - '0');
        } else if (kib != 0) {
          break;
        }
      }
      m[name] = kib * 1024;
    }
  }
  return m;
}

std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A published value: a function of the value, of its text, or one that writes the value itself.
using Published = std::variant<ValueFn, TextFn, WriterFn>;

// Writes the value of a published function, or of a health view.
void WriteValue(JsonText& w, const Published& p) {
  if (const ValueFn* fn = std::get_if<ValueFn>(&p)) {
    w.Value((*fn)());
  } else if (const TextFn* text = std::get_if<TextFn>(&p)) {
    w.Parsed((*text)());
  } else {
    std::get<WriterFn>(p)(w);
  }
}
void WriteValue(JsonText& w, const std::shared_ptr<const HealthView>& view) { view->WriteView(w); }

// Appends the object of the functions' (or views') values by name, as dumping one JSON object of
// them would, one value at a time: with a thousand sources the whole object would be a tree of
// megabytes. The text written is sealed into the page's blocks after each value. A value that the
// writer refuses throws, as the whole dump would.
template <typename Table>
void AppendObject(PageText& page, const Table& table, JsonText::BadText bad) {
  std::string& out = page.tail();
  JsonText w(out, bad);
  char before = '{';
  for (const auto& [name, value] : table) {
    w.Key(before, name);
    before = ',';
    WriteValue(w, value);
    page.Seal();
  }
  w.EndObject(before);
}

// A function published as a health view under a name of its own.
class FnHealthView final : public HealthView {
 public:
  FnHealthView(std::string name, ValueFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  const std::string& ViewName() const override { return name_; }
  nlohmann::json ViewValue() const override { return fn_(); }

 private:
  const std::string name_;
  const ValueFn fn_;
};

// What a page may grow by since the last one before its text is copied once.
constexpr size_t kPageSlack = size_t{4} << 10;

// The least room the variables page's tail sets aside: a block and more than the largest value of
// a thousand sources' page (the combined-source view, about 250 KB), so that the first page, with
// no previous one to go by, writes each value once. Room that is not written takes no memory;
// the tail is kept from one page to the next, and grows with its largest value.
constexpr size_t kVarsRoom = size_t{512} << 10;

}  // namespace

void HealthView::WriteView(JsonText& w) const { w.Value(ViewValue()); }

struct Endpoint::State {
  std::mutex mu;  // the endpoint lock
  // The size of the last "/metrics" page, and the most the last variables page's tail held: room
  // for the next at once.
  std::atomic<size_t> last_metrics_size{0};
  std::atomic<size_t> last_vars_tail{0};
  // The variables page's tail between pages, with its room: the memory a page is written into is
  // taken again by the next, not found anew (a page's worth of fresh memory each time).
  std::mutex tail_mu;
  std::string spare_tail;
  bool started = false;
  std::map<std::string, Published> values;
  std::map<std::string, std::variant<PromFn, PromTextFn>> prom;
  // Each key views the name its view keeps.
  std::map<std::string_view, std::shared_ptr<const HealthView>> health;
  std::mutex listen_mu;
  std::string listen_host;
  internal::Server server;  // last: stops before the tables go
};

Endpoint::Endpoint() : s_(std::make_unique<State>()) {}

Endpoint::~Endpoint() {
  s_->server.Stop();
  // A view held elsewhere as well outlives the table: it is filed here no more.
  std::lock_guard lock(s_->mu);
  for (const auto& [name, view] : s_->health) {
    if (view->filed_in_ == this) view->filed_in_ = nullptr;
  }
}

Endpoint& DefaultEndpoint() {
  static Endpoint* e = new Endpoint();  // never destroyed: read by tasks until the very end
  return *e;
}

bool Endpoint::TryStartFromEnv(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  std::string value = raw == nullptr ? "" : raw;
  if (value.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(value.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || port < INT32_MIN || port > INT32_MAX) {
    log::Info("Failed to parse environment variable %s as port err %v", value,
              base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", value));
    return false;
  }
  Start(static_cast<int>(port));
  return true;
}

void Endpoint::SetListenHost(const std::string& host) {
  std::lock_guard lock(s_->listen_mu);
  s_->listen_host = host;
}

void Endpoint::Start(int port) {
  std::string host;
  {
    std::lock_guard lock(s_->listen_mu);
    host = s_->listen_host;
  }
  StartOn(host, port);
}

void Endpoint::StartOn(const std::string& host, int port) {
  std::lock_guard lock(s_->mu);
  if (s_->started) return;
  s_->server.Start(*this, host, port);
  s_->started = true;
}

bool Endpoint::Enabled() {
  std::lock_guard lock(s_->mu);
  return s_->started;
}

int Endpoint::ServedPort() { return s_->server.Port(); }

void Endpoint::Publish(const std::string& name, ValueFn fn) {
  std::lock_guard lock(s_->mu);
  if (s_->started) s_->values[name].emplace<ValueFn>(std::move(fn));
}
void Endpoint::PublishJsonText(const std::string& name, TextFn fn) {
  std::lock_guard lock(s_->mu);
  if (s_->started) s_->values[name].emplace<TextFn>(std::move(fn));
}
void Endpoint::PublishWriter(const std::string& name, WriterFn fn) {
  std::lock_guard lock(s_->mu);
  if (s_->started) s_->values[name].emplace<WriterFn>(std::move(fn));
}
void Endpoint::PublishProm(const std::string& name, PromFn fn) {
  std::lock_guard lock(s_->mu);
  if (s_->started) s_->prom[name].emplace<PromFn>(std::move(fn));
}
void Endpoint::PublishPromText(const std::string& name, PromTextFn fn) {
  std::lock_guard lock(s_->mu);
  if (s_->started) s_->prom[name].emplace<PromTextFn>(std::move(fn));
}
void Endpoint::PublishHealth(const std::string& name, ValueFn fn) {
  if (!Enabled()) return;  // nothing made for an endpoint that ignores it
  PublishHealth(std::make_shared<const FnHealthView>(name, std::move(fn)));
}
void Endpoint::PublishHealth(std::shared_ptr<const HealthView> view, const HealthView* before,
                             const HealthView* after) {
  std::shared_ptr<const HealthView> replaced;  // let go of outside the endpoint lock
  std::lock_guard lock(s_->mu);
  if (!s_->started || view == nullptr) return;
  auto& table = s_->health;
  const std::string_view name = view->ViewName();
  // The first entry not below the name, found next to a view said to be beside it while that is
  // filed here and no other entry lies between (a thousand sources' names share long prefixes:
  // a search compares them a dozen times).
  const auto lower_bound_at = [&](decltype(table.begin()) at) {
    return (at == table.end() || name <= at->first) &&
           (at == table.begin() || std::prev(at)->first < name);
  };
  auto it = table.end();
  if (after != nullptr && after->filed_in_ == this && lower_bound_at(after->filed_at_)) {
    it = after->filed_at_;
  } else if (before != nullptr && before->filed_in_ == this &&
             lower_bound_at(std::next(before->filed_at_))) {
    it = std::next(before->filed_at_);
  } else {
    it = table.lower_bound(name);
  }
  if (it != table.end() && it->first == name) {
    // The key views the replaced view's name: it takes the new one's.
    auto node = table.extract(it++);
    replaced = std::exchange(node.mapped(), std::move(view));
    if (replaced->filed_in_ == this) replaced->filed_in_ = nullptr;
    node.key() = node.mapped()->ViewName();
    it = table.insert(it, std::move(node));
  } else {
    it = table.emplace_hint(it, name, std::move(view));
  }
  it->second->filed_in_ = this;
  it->second->filed_at_ = it;
}
void Endpoint::UnPublish(const std::string& name) {
  std::lock_guard lock(s_->mu);
  s_->values.erase(name);
}
void Endpoint::UnPublishProm(const std::string& name) {
  std::lock_guard lock(s_->mu);
  s_->prom.erase(name);
}
void Endpoint::UnPublishHealth(const std::string& name) {
  std::shared_ptr<const HealthView> gone;  // let go of outside the endpoint lock
  std::lock_guard lock(s_->mu);
  if (auto it = s_->health.find(name); it != s_->health.end()) {
    gone = std::move(it->second);
    if (gone->filed_in_ == this) gone->filed_in_ = nullptr;
    s_->health.erase(it);
  }
}
void Endpoint::UnPublishHealth(const HealthView& view) {
  std::shared_ptr<const HealthView> gone;  // let go of outside the endpoint lock
  std::lock_guard lock(s_->mu);
  auto it = view.filed_in_ == this ? view.filed_at_ : s_->health.find(view.ViewName());
  if (it != s_->health.end()) {
    gone = std::move(it->second);
    if (gone->filed_in_ == this) gone->filed_in_ = nullptr;
    s_->health.erase(it);
  }
}

std::string Endpoint::MetricsText() {
  std::string out;
  out.reserve(s_->last_metrics_size.load(std::memory_order_relaxed) + kPageSlack);
  std::lock_guard lock(s_->mu);
  PromText w(out);
  for (const auto& [name, source] : s_->prom) {
    if (const PromFn* fn = std::get_if<PromFn>(&source)) {
      for (const PromMetric& m : (*fn)()) w.Line(m);
    } else {
      std::get<PromTextFn>(source)(w);
    }
  }
  s_->last_metrics_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

PageText Endpoint::VarsPage() {
  // The members in key order: "cmdline", "health", "memstats", "mv". With a thousand sources the
  // page runs to megabytes: it is written value by value into blocks of one size (see PageText),
  // never into one string grown by copies, through the tail that the last page gave back.
  std::string tail;
  {
    std::lock_guard lock(s_->tail_mu);
    tail.swap(s_->spare_tail);
  }
  PageText page(
      std::move(tail),
      std::max(kVarsRoom, s_->last_vars_tail.load(std::memory_order_relaxed) + PageText::kBlock));
  std::string& out = page.tail();
  out += "{\n\"cmdline\": ";
  out += Dump(CmdLine());
  const std::string memstats = Dump(MemStats());
  {
    std::lock_guard lock(s_->mu);
    out += ",\n\"health\": ";
    const size_t health_at = page.size();
    try {
      AppendObject(page, s_->health, JsonText::BadText::kRefuse);
    } catch (const nlohmann::json::exception& e) {
      log::Error("failed to marshaling health data, err: %v", std::string(e.what()));
      page.Truncate(health_at);
      out += Dump(nlohmann::json{{"health_error", e.what()}});
    }
    out += ",\n\"memstats\": ";
    out += memstats;
    out += ",\n\"mv\": ";
    AppendObject(page, s_->values, JsonText::BadText::kReplace);
  }
  out += "\n}\n";
  tail = page.Finish();
  s_->last_vars_tail.store(page.TailPeak(), std::memory_order_relaxed);
  {
    // Of two pages built at once, the tail of more room is kept.
    std::lock_guard lock(s_->tail_mu);
    if (tail.capacity() > s_->spare_tail.capacity()) tail.swap(s_->spare_tail);
  }
  return page;
}

std::string Endpoint::VarsText() { return VarsPage().Join(); }

}  // namespace mv::exp
