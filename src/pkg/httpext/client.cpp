/*
 * Wraps a cleanhttp::Doer with optional retries, timing traces and statistics. A request enters at
 * Do, runs through the backoff loop when one is configured, and leaves through Send, so each
 * attempt is traced and counted on its own. Counters and the latency histogram live in a shared
 * Data block guarded by its own mutex, which the health entry also holds. NewClient applies the
 * options, takes a unique name and only then builds the statistics, because metric names derive
 * from it. Stop withdraws the health entry first and gives the name back last.
 */
#include "pkg/httpext/client.h"

#include <re2/re2.h>

#include <set>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/httpext/trace.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"
#include "pkg/retry/retry.h"

namespace mv::httpext {
namespace {

// Matches a whole run, so each gap becomes a single underscore: "dial tcp: refused" turns into
// "dial_tcp_refused".
const RE2& NonAlnum() {
  static const RE2 re("[^a-zA-Z0-9]+");
  return re;
}

// A URL's query inside an error text: from "?" up to the closing quote or blank.
const RE2& Query() {
  static const RE2 re(R"(\?[^"\s]*)");
  return re;
}

// The cast truncates, so 1.9 ms counts as 1 and anything under a millisecond as 0.
int64_t SinceMs(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().SteadyNow() -
                                                               start)
      .count();
}

// The body text of a retried response: a dump while trace logging is on and the status is not
// 200, else nothing.
std::string BodyToString(const cleanhttp::Response& resp) {
  if (resp.status == 200 || !log::TraceOn()) return "";
  return DumpResponse(resp);
}

}  // namespace

// Headers whose value is a URL.
static bool URLHeader(std::string_view name) {
  const std::string n = base::ToLower(name);
  return n == "location" || n == "content-location";
}

// Looks for the words anywhere in the lower-cased name, so "Set-Cookie" and "X-Auth-Token" match,
// and so does a harmless "Author". A false match only costs a line in the dump.
bool SecretHeader(std::string_view name) {
  const std::string n = base::ToLower(name);
  for (const char* w : {"cookie", "auth", "token", "secret", "key", "session", "credential",
                        "password", "signature", "config-id"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

// The limit counts bytes of body, not of the result: "abcdefghij" with limit 4 gives "abcd... (6
// more bytes)". A multi-byte character may be cut in two.
std::string CapBody(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  return base::Sprintf("%s... (%d more bytes)", std::string(body.substr(0, limit)),
                       body.size() - limit);
}

// Headers judged secret are left out whole, name included, and that test runs before the URL one.
// A URL without "?" or "#" keeps its full length, since substr with npos takes everything.
std::string DumpResponse(const cleanhttp::Response& resp) {
  std::string out = base::Sprintf("%s %d %s\r\n", resp.proto, resp.status, resp.reason);
  for (const auto& [k, v] : resp.headers) {
    if (SecretHeader(k)) continue;
    if (URLHeader(k)) {
      // A redirect's target may carry a token in its query ("?token=...") or fragment: the
      // dump keeps where it points, with the keys of its path masked.
      out += k + ": " + cleanhttp::RedactURL(std::string_view(v).substr(0, v.find_first_of("?#"))) +
             "\r\n";
      continue;
    }
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  out += CapBody(resp.body);
  return out;
}

std::string ErrorKind(const base::Error& err) {
  if (err.Is(base::kKindTimeout) || err.Is(base::kKindDeadline)) return "timeout";
  // A query changes with every time range or page: keyed with it, every request would make a
  // counter of its own for the life of the client.
  std::string kind = err.message();
  RE2::GlobalReplace(&kind, Query(), "");
  RE2::GlobalReplace(&kind, NonAlnum(), "_");
  return base::ToLower(kind);
}

Option WithRetry(std::chrono::nanoseconds initial_interval, std::chrono::nanoseconds max_timeout,
                 std::vector<RetryRange> ranges) {
  return [=](Client& c) {
    // The struct takes the timeout first, the reverse of this function's parameters. Both are
    // nanoseconds, so a swap would still compile.
    c.retry_conf_ = Client::RetryConf{max_timeout, initial_interval, ranges};
  };
}

Option WithTracing() {
  return [](Client& c) { c.trace_on_ = true; };
}

Option WithStat() {
  return [](Client& c) { c.stat_on_ = true; };
}

Option WithHealthRegistry(health::Registry& registry) {
  return [&registry](Client& c) { c.health_registry_ = &registry; };
}

// Only the address is kept, and Stop still uses it to unregister metrics and free the name, so the
// object must outlive the client.
Option WithNames(ClientNames& names) {
  return [&names](Client& c) { c.names_ = &names; };
}

// Joins the parts with "/" and adds a number while the name is in use: {"a", "b"} gives "a/b",
// then "a/b/1", then "a/b/2". Search and insert share one lock, otherwise two callers could get
// the same name.
std::string ClientNames::Take(const std::vector<std::string>& parts) {
  std::string base_name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) base_name += "/";
    base_name += parts[i];
  }
  std::lock_guard lock(mu_);
  std::string candidate = base_name;
  for (int n = 1; names_.contains(candidate); ++n) {
    candidate = base::Sprintf("%s/%d", base_name, n);
  }
  names_.insert(candidate);
  return candidate;
}

void ClientNames::Free(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

ClientNames& ProcessClientNames() {
  static ClientNames* names = new ClientNames();  // never destroyed: clients may stop at exit
  return *names;
}

Client::Client(std::unique_ptr<cleanhttp::Doer> client) : client_(std::move(client)) {}

// Stop does its work once, so an earlier explicit call does no harm here.
Client::~Client() { Stop(); }

std::unique_ptr<Client> NewClient(std::vector<std::string> parts,
                                  std::unique_ptr<cleanhttp::Doer> client,
                                  std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client(std::move(client)));
  for (const Option& opt : options) opt(*c);
  // Chosen after the options have run, so a set given through WithNames wins.
  if (c->names_ == nullptr) c->names_ = &ProcessClientNames();
  c->name_ = c->names_->Take(parts);
  // The statistics are named after the client, so they are made once it has its name.
  if (c->stat_on_) c->NewData();
  // The function holds the statistics, not the client: a view that runs while the client stops
  // reads what it still owns.
  health::Registry& registry =
      c->health_registry_ != nullptr ? *c->health_registry_ : health::DefaultRegistry();
  // The captured pointer is null when statistics are off, which ReportOf accepts.
  c->health_ = registry.Hold(c->name_, [d = c->d_] {
    return std::make_shared<health::Health>(Client::ReportOf(d.get()));
  });
  log::Debug("http client is created with name: %s", c->name_);
  return c;
}

// Needs name_ and names_ to be set already.
void Client::NewData() {
  d_ = std::make_shared<Data>();
  d_->name = name_;
  d_->failure = metrics::BuildCounter({base::Sprintf("%s.failure", name_)}).Build();
  d_->request = metrics::BuildCounter({base::Sprintf("%s.request", name_)}).Build();
  const std::string hname = base::Sprintf("%s.latency", name_);
  std::vector<metrics::LayerDef> defs(2);
  defs[0].StatNamePrefix = "10s";
  defs[0].Retention = std::chrono::seconds(12);
  defs[0].EnabledStats = {"count"};
  defs[1].StatNamePrefix = "30m";
  defs[1].Resolution = std::chrono::seconds(10);
  defs[1].RollupFn = metrics::kAggregateAvg;
  defs[1].Retention = std::chrono::minutes(30);
  defs[1].EnabledStats = {"min", "max", "avg"};
  // The roll-ups stay inside the histogram: a null collector drops its reports.
  metrics::NewHistogramResult h =
      metrics::NewHistogram(hname, defs, nullptr, {metrics::WithPublisher(names_->histograms())});
  if (!h.status) {
    log::Error("Error occurred while registering the name: %q err: %v", name_, h.status.error());
    d_->latency = std::make_unique<metrics::NoOpHistogram>();
  } else {
    d_->latency = std::move(h.histogram);
  }
  (void)d_->latency->Start();
  (void)names_->registries().Register(metrics::kExpvarRegistry, {d_->failure, d_->request});
}

base::Result<cleanhttp::Response> Client::Do(const cleanhttp::Request& req) {
  if (retry_conf_) return DoWithRetry(req);
  return Send(req);
}

base::Result<cleanhttp::Response> Client::Send(const cleanhttp::Request& req) {
  // Tracing comes first because DoWithTrace calls Stat itself; with both options on, a request is
  // still counted once.
  if (trace_on_) return DoWithTrace(req);
  if (stat_on_) return DoWithStat(req);
  return client_->Do(req);
}

// Both ends of a range are included: {500, 503} covers 500 and 503 but not 504. With no ranges,
// only failed sends are retried. The caller must have checked that retry_conf_ is set.
bool Client::ShouldRetry(int code) const {
  for (const RetryRange& r : retry_conf_->ranges) {
    if (r.Start <= code && code <= r.End) return true;
  }
  return false;
}

// The lambda is one attempt, and a retryable status is reported to the backoff helper as a
// failure. Any other status, such as 404 with a range of 500 to 599, ends the loop as a success
// and goes to the caller as a normal response.
base::Result<cleanhttp::Response> Client::DoWithRetry(const cleanhttp::Request& req) {
  const base::ContextPtr ctx = req.ctx ? req.ctx : base::Background();
  std::optional<cleanhttp::Response> last;
  base::Status st = retry::DoWithExpBackoffC(
      ctx,
      [&]() -> base::Status {
        last.reset();
        auto resp = Send(req);
        if (!resp) return base::Fail(resp.error());
        if (ShouldRetry(resp->status)) {
          log::Trace("got response code: %d so will retry request %s if deadline not reached",
                     resp->status, cleanhttp::RedactURL(req.url, req.secrets));
          return base::Fail(base::Sprintf("got response code: %d so will retry request, body: %s",
                                          resp->status, BodyToString(*resp)));
        }
        last = std::move(*resp);
        return base::Ok();
      },
      retry_conf_->initial_interval, retry_conf_->max_timeout);
  if (!st) return base::Fail(st.error());
  // The lambda returns Ok only after filling last, which this dereference depends on.
  return std::move(*last);
}

base::Result<cleanhttp::Response> Client::DoWithTrace(const cleanhttp::Request& req) {
  Trace t = Trace::New();
  auto resp = client_->Do(req);
  t.RequestDone();
  if (!resp) {
    // The zero is never recorded, since Stat takes a latency only along with a response.
    Stat(req, nullptr, 0, &resp.error());
    return resp;
  }
  t.timing = resp->timing;
  log::Trace("%s %s - stat: %s", name_, cleanhttp::RedactURL(req.url, req.secrets),
             ToReport(t).String());
  Stat(req, &*resp, std::chrono::duration_cast<std::chrono::milliseconds>(t.TotalLatency()).count(),
       nullptr);
  return resp;
}

base::Result<cleanhttp::Response> Client::DoWithStat(const cleanhttp::Request& req) {
  const base::SteadyTime start = base::RealClock().SteadyNow();
  auto resp = client_->Do(req);
  const int64_t ms = SinceMs(start);
  Stat(req, resp ? &*resp : nullptr, ms, resp ? nullptr : &resp.error());
  return resp;
}

// Callers pass either a response or an error. Only a failed send raises the failure counter; a 500
// answer counts as a request, a latency and a status code.
void Client::Stat(const cleanhttp::Request& req, const cleanhttp::Response* resp,
                  int64_t latency_ms, const base::Error* err) {
  if (!stat_on_ || !d_) return;
  std::lock_guard lock(d_->mu);
  // Checked under the mutex, so once Stop has set the flag no new counter can enter the maps it
  // walks.
  if (d_->stopped) return;
  d_->request->Add(1);
  if (err != nullptr) {
    d_->failure->Add(1);
    StoreError(req, *err);
  } else if (resp != nullptr) {
    d_->latency->RecordValue(static_cast<double>(latency_ms));
    StoreStatusCode(resp->status);
  }
}

// Runs with the Data mutex held by Stat.
void Client::StoreError(const cleanhttp::Request& req, const base::Error& err) {
  std::string kind = ErrorKind(err);
  // The sender's own secrets never reach a label, whatever the error quoted.
  for (const std::string& secret : req.secrets) {
    if (secret.empty()) continue;
    std::string form = secret;
    // The kind is already lower case with underscores, so the secret takes the same form before
    // the search: "Ab-12" is looked for as "ab_12".
    RE2::GlobalReplace(&form, NonAlnum(), "_");
    form = base::ToLower(form);
    for (size_t at = kind.find(form); at != std::string::npos; at = kind.find(form, at + 1)) {
      kind.replace(at, form.size(), "xxxxx");
    }
  }
  // Kinds already known keep their own counter when the map is full; new ones share "other", so it
  // holds at most kMaxErrorKinds + 1 entries.
  if (!d_->errors.contains(kind) && d_->errors.size() >= kMaxErrorKinds) kind = "other";
  auto it = d_->errors.find(kind);
  if (it == d_->errors.end()) {
    auto c = metrics::BuildCounter({base::Sprintf("%s.error.%s", name_, kind)}).Build();
    it = d_->errors.emplace(kind, c).first;
    (void)names_->registries().Register(metrics::kExpvarRegistry, {c});
  }
  it->second->Add(1);
}

// Also runs under the mutex held by Stat. The counter is made when a code is first seen: client
// "a/b" and code 404 give "a/b.status.404".
void Client::StoreStatusCode(int code) {
  auto it = d_->status_codes.find(code);
  if (it == d_->status_codes.end()) {
    auto c = metrics::BuildCounter({base::Sprintf("%s.status.%d", name_, code)}).Build();
    it = d_->status_codes.emplace(code, c).first;
    (void)names_->registries().Register(metrics::kExpvarRegistry, {c});
  }
  it->second->Add(1);
}

// Works on the Data block alone, so the registered view needs no client. It takes the mutex
// itself, so the caller must not hold it. Failures show in the metrics and leave the status at OK.
health::Health Client::ReportOf(const Data* d) {
  health::Health h;
  h.Status = std::string(health::kStatusOK);
  h.Metrics["component"] = std::string("http_client");
  if (d != nullptr) {
    std::lock_guard lock(d->mu);
    h.Metrics[d->failure->Label()] = d->failure->Get();
    h.Metrics[d->request->Label()] = d->request->Get();
    for (const auto& [code, c] : d->status_codes) {
      h.Metrics[base::Sprintf("status_code_%d", code)] = c->Get();
    }
  }
  return h;
}

health::Health Client::HealthReport() const { return ReportOf(d_.get()); }

// A second call returns at once, even if the first is still taking things down.
void Client::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The health entry goes first: once Reset returns no view runs the client's function, so
  // nothing reads the statistics while they are taken down.
  health_.Reset();
  {
    std::lock_guard lock(stop_mu_);
    if (client_) {
      client_->CloseIdleConnections();
      client_.reset();
    }
  }
  // The statistics stay allocated until the client goes: a send still under way counts nothing.
  if (const std::shared_ptr<Data>& d = d_) {
    {
      std::lock_guard dl(d->mu);
      d->stopped = true;
    }
    // Outside the statistics' mutex: the histogram's stop takes the endpoint's lock.
    (void)d->latency->Stop();
    // Taken again because HealthReport may still read these maps. The list gathers the counters
    // registered by NewData, StoreError and StoreStatusCode.
    std::lock_guard dl(d->mu);
    metrics::Metrics all;
    for (auto& [k, c] : d->errors) all.push_back(c);
    for (auto& [k, c] : d->status_codes) all.push_back(c);
    all.push_back(d->failure);
    all.push_back(d->request);
    names_->registries().UnRegister(metrics::kExpvarRegistry, all);
  }
  // Freed after the counters are unregistered; a new client taking this name earlier would
  // register the same metric names beside the old ones.
  names_->Free(name_);
  log::Debug("http client %s stopped", name_);
}

}  // namespace mv::httpext
