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

std::mutex& NamesMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& Names() {
  static std::set<std::string> names;
  return names;
}

std::mutex registrar_mu;
HealthRegistrar& Registrar() {
  static HealthRegistrar r;
  return r;
}

const RE2& NonAlnum() {
  static const RE2 re("[^a-zA-Z0-9]+");
  return re;
}

std::string GenerateName(const std::vector<std::string>& parts) {
  std::string base_name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) base_name += "/";
    base_name += parts[i];
  }
  std::string candidate = base_name;
  for (int n = 1; Names().contains(candidate); ++n) {
    candidate = base::Sprintf("%s/%d", base_name, n);
  }
  Names().insert(candidate);
  return candidate;
}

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

void SetHealthRegistrar(HealthRegistrar registrar) {
  std::lock_guard lock(registrar_mu);
  Registrar() = std::move(registrar);
}

std::string DumpResponse(const cleanhttp::Response& resp) {
  std::string out = base::Sprintf("%s %d %s\r\n", resp.proto, resp.status, resp.reason);
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += resp.body;
  return out;
}

std::string ErrorKind(const base::Error& err) {
  if (err.Is(base::kKindTimeout) || err.Is(base::kKindDeadline)) return "timeout";
  std::string kind = err.message();
  RE2::GlobalReplace(&kind, NonAlnum(), "_");
  return base::ToLower(kind);
}

Option WithRetry(std::chrono::nanoseconds initial_interval, std::chrono::nanoseconds max_timeout,
                 std::vector<RetryRange> ranges) {
  return [=](Client& c) {
    c.retry_conf_ = Client::RetryConf{max_timeout, initial_interval, ranges};
  };
}

Option WithTracing() {
  return [](Client& c) { c.trace_on_ = true; };
}

Option WithStat() {
  return [](Client& c) {
    c.stat_on_ = true;
    c.NewData();
  };
}

Client::Client(std::string name, std::unique_ptr<cleanhttp::Doer> client)
    : name_(std::move(name)), client_(std::move(client)) {}

Client::~Client() { Stop(); }

std::unique_ptr<Client> NewClient(std::vector<std::string> parts,
                                  std::unique_ptr<cleanhttp::Doer> client,
                                  std::vector<Option> options) {
  std::string name;
  {
    std::lock_guard lock(NamesMu());
    name = GenerateName(parts);
  }
  std::unique_ptr<Client> c(new Client(name, std::move(client)));
  for (const Option& opt : options) opt(*c);
  {
    std::lock_guard lock(registrar_mu);
    if (Registrar().add) {
      Client* raw = c.get();
      Registrar().add(c->name_, [raw] { return raw->HealthReport(); });
    }
  }
  log::Debug("http client is created with name: %s", c->name_);
  return c;
}

void Client::NewData() {
  d_ = std::make_unique<Data>();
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
  metrics::NewHistogramResult h = metrics::NewHistogram(hname, defs, nullptr);
  if (!h.status) {
    log::Error("Error occurred while registering the name: %q err: %v", name_, h.status.error());
    d_->latency = std::make_unique<metrics::NoOpHistogram>();
  } else {
    d_->latency = std::move(h.histogram);
  }
  d_->latency->Start();
  (void)metrics::Register(metrics::kExpvarRegistry, {d_->failure, d_->request});
}

base::Result<cleanhttp::Response> Client::Do(const cleanhttp::Request& req) {
  if (retry_conf_) return DoWithRetry(req);
  return Send(req);
}

base::Result<cleanhttp::Response> Client::Send(const cleanhttp::Request& req) {
  if (trace_on_) return DoWithTrace(req);
  if (stat_on_) return DoWithStat(req);
  return client_->Do(req);
}

bool Client::ShouldRetry(int code) const {
  for (const RetryRange& r : retry_conf_->ranges) {
    if (r.Start <= code && code <= r.End) return true;
  }
  return false;
}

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
                     resp->status, cleanhttp::RedactURL(req.url));
          return base::Fail(base::Sprintf("got response code: %d so will retry request, body: %s",
                                          resp->status, BodyToString(*resp)));
        }
        last = std::move(*resp);
        return base::Ok();
      },
      retry_conf_->initial_interval, retry_conf_->max_timeout);
  if (!st) return base::Fail(st.error());
  return std::move(*last);
}

base::Result<cleanhttp::Response> Client::DoWithTrace(const cleanhttp::Request& req) {
  Trace t = Trace::New();
  auto resp = client_->Do(req);
  t.RequestDone();
  if (!resp) {
    Stat(nullptr, 0, &resp.error());
    return resp;
  }
  t.timing = resp->timing;
  log::Trace("%s %s - stat: %s", name_, cleanhttp::RedactURL(req.url), ToReport(t).String());
  Stat(&*resp, std::chrono::duration_cast<std::chrono::milliseconds>(t.TotalLatency()).count(),
       nullptr);
  return resp;
}

base::Result<cleanhttp::Response> Client::DoWithStat(const cleanhttp::Request& req) {
  const base::SteadyTime start = base::RealClock().SteadyNow();
  auto resp = client_->Do(req);
  const int64_t ms = SinceMs(start);
  Stat(resp ? &*resp : nullptr, ms, resp ? nullptr : &resp.error());
  return resp;
}

void Client::Stat(const cleanhttp::Response* resp, int64_t latency_ms, const base::Error* err) {
  if (!stat_on_ || !d_) return;
  std::lock_guard lock(d_->mu);
  d_->request->Add(1);
  if (err != nullptr) {
    d_->failure->Add(1);
    StoreError(*err);
  } else if (resp != nullptr) {
    d_->latency->RecordValue(static_cast<double>(latency_ms));
    StoreStatusCode(resp->status);
  }
}

void Client::StoreError(const base::Error& err) {
  const std::string kind = ErrorKind(err);
  auto it = d_->errors.find(kind);
  if (it == d_->errors.end()) {
    auto c = metrics::BuildCounter({base::Sprintf("%s.error.%s", name_, kind)}).Build();
    it = d_->errors.emplace(kind, c).first;
    (void)metrics::Register(metrics::kExpvarRegistry, {c});
  }
  it->second->Add(1);
}

void Client::StoreStatusCode(int code) {
  auto it = d_->status_codes.find(code);
  if (it == d_->status_codes.end()) {
    auto c = metrics::BuildCounter({base::Sprintf("%s.status.%d", name_, code)}).Build();
    it = d_->status_codes.emplace(code, c).first;
    (void)metrics::Register(metrics::kExpvarRegistry, {c});
  }
  it->second->Add(1);
}

Health Client::HealthReport() const {
  Health h;
  h.metrics["component"] = "http_client";
  if (d_) {
    std::lock_guard lock(d_->mu);
    h.metrics[d_->failure->Label()] = d_->failure->Get();
    h.metrics[d_->request->Label()] = d_->request->Get();
    for (const auto& [code, c] : d_->status_codes) {
      h.metrics[base::Sprintf("status_code_%d", code)] = c->Get();
    }
  }
  return h;
}

void Client::Stop() {
  {
    std::lock_guard lock(NamesMu());
    if (stopped_) return;
    stopped_ = true;
    if (client_) {
      client_->CloseIdleConnections();
      client_.reset();
    }
    if (d_) {
      std::unique_ptr<Data> d;
      {
        std::lock_guard dl(d_->mu);
        d_->latency->Stop();
        metrics::Metrics all;
        for (auto& [k, c] : d_->errors) all.push_back(c);
        for (auto& [k, c] : d_->status_codes) all.push_back(c);
        all.push_back(d_->failure);
        all.push_back(d_->request);
        metrics::UnRegister(metrics::kExpvarRegistry, all);
      }
      d = std::move(d_);
    }
    {
      std::lock_guard rl(registrar_mu);
      if (Registrar().remove) Registrar().remove(name_);
    }
    Names().erase(name_);
  }
  log::Debug("http client %s stopped", name_);
}

}  // namespace mv::httpext
