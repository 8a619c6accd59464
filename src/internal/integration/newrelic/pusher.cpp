/*
 * Converts accepted observations into New Relic metric and log entries and posts them as JSON over
 * HTTPS. SortBatch sorts each observation into a metric or a log list, with attributes merged and
 * checked against limits, and queues each non-empty list as one item. Send later takes an item,
 * has its entries packed into bodies of limited size and hands them to Post with the client and
 * URL for that kind. The environment name and host go into each metric but only once per log body,
 * in its common block.
 */
#include "internal/integration/newrelic/pusher.h"

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/send.h"
#include "internal/integration/stream/walk.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::newrelic {
namespace {

// `s` cut to at most `n` bytes without splitting a UTF-8 sequence, so that the cut value does
// not turn into replacement characters (and grow past the limit) when it is encoded.
std::string_view CutAt(std::string_view s, size_t n) {
  // Past this point n is below s.size(), so s[end] is a valid index. The loop steps back while the
  // first byte to be dropped is a UTF-8 continuation byte. "aé" is 61 C3 A9: cut at 2, s[2] is A9,
  // so end moves to 1, where C3 starts a character, and "a" remains.
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

void AppendAttributes(std::string* out, const Attributes& attrs) {
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : attrs) {
    if (!first) out->push_back(',');
    first = false;
    base::AppendJsonString(out, k);
    out->push_back(':');
    base::AppendJsonString(out, v);
  }
  out->push_back('}');
}

void AppendMetric(std::string* out, const Metric& m) {
  out->append("{\"name\":");
  base::AppendJsonString(out, m.Name);
  out->append(",\"value\":");
  base::AppendJsonFloat(out, m.Value);
  out->append(",\"timestamp\":");
  out->append(std::to_string(m.Timestamp));
  out->append(m.Count ? ",\"type\":\"count\"" : ",\"type\":\"gauge\"");
  if (!m.Attrs.empty()) {
    out->append(",\"attributes\":");
    AppendAttributes(out, m.Attrs);
  }
  out->push_back('}');
}

void AppendLog(std::string* out, const Log& l) {
  out->append("{\"message\":");
  base::AppendJsonString(out, l.Message);
  out->append(",\"timestamp\":");
  out->append(std::to_string(l.Timestamp));
  if (!l.Attrs.empty()) {
    out->append(",\"attributes\":");
    AppendAttributes(out, l.Attrs);
  }
  out->push_back('}');
}

// Entries joined by "," between `open` and `close`, in bodies of at most `max_bytes`.
template <typename T, typename Append>
std::vector<std::string> Bodies(const std::vector<T>& entries, const std::string& open,
                                std::string_view close, size_t max_bytes, Append append) {
  std::vector<std::string> out;
  std::string current;
  std::string entry;
  bool any = false;
  for (const T& e : entries) {
    entry.clear();
    append(&entry, e);
    // The 1 is the comma, and the closing text is counted in advance so that it still fits. With a
    // 5-byte opening, 2-byte closing, 6-byte entries and a limit of 20, two entries give 11 + 1 +
    // 6 + 2 = 20 and stay together; a third starts a new body. An entry too big by itself is not
    // split or dropped but gets a body of its own.
    if (any && current.size() + 1 + entry.size() + close.size() > max_bytes) {
      current.append(close);
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is replaced by a fresh one.
      current = std::string();
      any = false;
    }
    if (!any) {
      current.assign(open);
    } else {
      current.push_back(',');
    }
    current.append(entry);
    any = true;
  }
  if (any) {
    current.append(close);
    out.push_back(std::move(current));
  }
  return out;
}

// Later writes win on equal names: the observation's tags, then the group's tags, then the fixed
// names. A tag called "source" is therefore overwritten by SourceName. Only the observation's own
// tags go through the capture id renaming.
Attributes ItemAttributes(const records::ObservationAttributes& attrs,
                          const records::Observation& obs, std::string_view datatype) {
  Attributes out;
  for (const auto& [k, v] : obs.Tags) {
    out[k == records::kTagCaptureID ? std::string("mvac_id") : k] = v;
  }
  for (const auto& [k, v] : attrs.CustomTags) out[k] = v;
  out["sourceType"] = attrs.SourceType;
  out["source"] = attrs.SourceName;
  out["integration"] = "morvantis";
  out["morvantis_datatype"] = std::string(datatype);
  return out;
}

}  // namespace

// Enforces the attribute limits for `kind`, which must be "log" or "metric". Too many attributes
// is an error and leaves the map as it was, while names and values that are too long are shortened
// in place with a warning.
base::Status CheckAttributes(Attributes& attrs, std::string_view kind) {
  int limit = 0;
  if (kind == "log") {
    limit = kMaxLogAttributes;
  } else if (kind == "metric") {
    limit = kMaxMetricAttributes;
  } else {
    return base::Fail(base::Sprintf("undefined submitType: %s", kind));
  }
  if (attrs.size() > static_cast<size_t>(limit)) {
    return base::Fail(
        base::Sprintf("max number of attributes for %s should be at most %d but found %d", kind,
                      limit, attrs.size()));
  }
  // Shortened entries are collected here and put back after the loop, so the loop does not meet
  // its own insertions.
  std::vector<std::pair<std::string, std::string>> cut;
  for (auto it = attrs.begin(); it != attrs.end();) {
    std::string_view name = it->first;
    std::string_view value = it->second;
    const bool long_name = name.size() > kMaxNameBytes;
    const bool long_value = value.size() > kMaxValueBytes;
    if (long_name) {
      log::Warn("name length limit exceeds for name:%s len:%d limit:%d", name, name.size(),
                kMaxNameBytes);
      name = CutAt(name, kMaxNameBytes);
    }
    if (long_value) {
      // The value may be a whole log line or a secret pasted into a tag: show only its start.
      log::Warn("value length limit exceeds for name:%s value:%s len:%d limit:%d", name,
                CutAt(value, kValueExcerptBytes), value.size(), kMaxValueBytes);
      value = CutAt(value, kMaxValueBytes);
    }
    if (!long_name && !long_value) {
      ++it;
      continue;
    }
    // Copies are needed before the erase, because name and value are views into the entry being
    // removed.
    cut.emplace_back(std::string(name), std::string(value));
    it = attrs.erase(it);
  }
  // Names that become equal after cutting collapse into one attribute, and the entry handled last
  // keeps its value. A shortened name also replaces an existing attribute of that name.
  for (auto& [k, v] : cut) attrs[std::move(k)] = std::move(v);
  return base::Ok();
}

std::vector<std::string> MetricBodies(const MetricData& metrics, size_t max_bytes) {
  return Bodies(metrics, "[{\"metrics\":[", "]}]", max_bytes, AppendMetric);
}

std::vector<std::string> LogBodies(const LogData& logs, const Attributes& common,
                                   size_t max_bytes) {
  // The common block is part of the opening text, so it is repeated in each body and counts
  // towards max_bytes.
  std::string open = "[{\"common\":{\"attributes\":";
  AppendAttributes(&open, common);
  open += "},\"logs\":[";
  return Bodies(logs, open, "]}]", max_bytes, AppendLog);
}

Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string env,
               std::string api_key, const std::string& log_host, const std::string& metric_host,
               stream::Seams seams)
    : stream::AsyncPusher<Item>(
          key,
          stream::AsyncSettings{
              .name = stream::NameWithURL(
                  "NewRelicPusher:",
                  base::Sprintf("https://%s/metric/v1",
                                metric_host.empty() ? kDefaultMetricHost : metric_host)),
              .features = features,
              .workers = kWorkers,
              .seams = std::move(seams),
          }),
      env_(std::move(env)),
      api_key_(std::move(api_key)),
      log_endpoint_(
          base::Sprintf("https://%s/log/v1", log_host.empty() ? kDefaultLogHost : log_host)),
      metric_endpoint_(base::Sprintf("https://%s/metric/v1",
                                     metric_host.empty() ? kDefaultMetricHost : metric_host)),
      common_{{"env", env_}, {"host", HostName()}} {
  // Metrics and logs each get a client of their own; Post is told which one to use.
  metric_client_ = &NewClient(stream::ClientSpec{
      .names = {"newrelic", "metric"}, .timeout = kTimeout, .tls = nullptr, .retry = {}});
  log_client_ = &NewClient(stream::ClientSpec{
      .names = {"newrelic", "log"}, .timeout = kTimeout, .tls = nullptr, .retry = {}});
}

// An observation whose attributes are refused is left out and its error collected, while the rest
// of the batch goes on. `items` can therefore be filled even when an error is returned.
base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Item>& items) {
  MetricData metrics;
  LogData logs;
  base::MultiError errs;
  int64_t now = -1;
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    if (a.kind == stream::ValueKind::kText) {
      Attributes attrs = ItemAttributes(*a.attrs, *a.obs, a.attrs->LogType);
      base::Status st = CheckAttributes(attrs, "log");
      if (!st) {
        errs.Append(st);
        return;
      }
      int64_t ts = a.obs->Timestamp / 1000000000;
      // The division leaves whole seconds, so an unset timestamp, or one such as 42, becomes 0 and
      // is replaced by the current time. The clock is read at most once per batch, which gives all
      // such logs the same second.
      if (ts == 0) {
        if (now < 0) now = UnixSeconds();
        ts = now;
      }
      logs.push_back(Log{std::string(a.text), ts, std::move(attrs)});
      return;
    }
    Attributes attrs = ItemAttributes(*a.attrs, *a.obs, "metric");
    // Added before the check, so they count towards the metric limit, and after the tags, so they
    // win over a tag named "env" or "host". With the four fixed attributes a metric carries at
    // least six.
    for (const auto& [k, v] : common_) attrs[k] = v;
    base::Status st = CheckAttributes(attrs, "metric");
    if (!st) {
      errs.Append(st);
      return;
    }
    metrics.push_back(Metric{"morv." + a.attrs->Name, a.number, a.obs->Timestamp / 1000000000,
                             a.obs->Type == 2, std::move(attrs)});
  });
  if (!metrics.empty()) items.emplace_back(std::move(metrics));
  if (!logs.empty()) items.emplace_back(std::move(logs));
  return errs.ErrorOrNil();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Item& item) {
  if (const MetricData* m = std::get_if<MetricData>(&item)) return SubmitMetrics(ctx, *m);
  // std::get throws if the item holds another type, so a new kind of item needs its own branch
  // here.
  return SubmitLogs(ctx, std::get<LogData>(item));
}

base::Status Pusher::SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics) {
  if (metrics.empty()) return base::Ok();
  std::vector<std::string> bodies = MetricBodies(metrics);
  // Tracing has to come before Post, which takes the bodies over by move.
  if (log::TraceOn()) {
    for (const auto& b : bodies) log::Trace("metric payload: %s", b);
  }
  return Post(*metric_client_, ctx, metric_endpoint_, std::move(bodies), "newrelic metric");
}

base::Status Pusher::SubmitLogs(const base::ContextPtr& ctx, const LogData& logs) {
  if (logs.empty()) return base::Ok();
  std::vector<std::string> bodies = LogBodies(logs, common_);
  if (log::TraceOn()) {
    for (const auto& b : bodies) log::Trace("log payload: %s", b);
  }
  return Post(*log_client_, ctx, log_endpoint_, std::move(bodies), "newrelic log");
}

base::Status Pusher::Post(httpext::Client& client, const base::ContextPtr& ctx,
                          const std::string& url, std::vector<std::string> bodies,
                          const char* label) {
  // The callback builds one request per body. It captures the URL and context by reference, so it
  // must not be kept beyond this call.
  return stream::SendBodies(client, std::move(bodies), label, [&](std::string body) {
    return stream::PostRequest(
        ctx, url, std::move(body),
        {{"X-Insert-Key", api_key_}, {"Content-Type", "application/json"}, {"Connection", "close"}},
        {api_key_});
  });
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& api_key, const std::string& log_host,
                                  const std::string& metric_host, stream::Seams seams) {
  return stream::MakePusher<Pusher>(features, env, api_key, log_host, metric_host,
                                    std::move(seams));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::NewRelicStream& entry) {
  // Replaces a null environment, since the tag is read from it on the next line. That tag becomes
  // the "env" attribute, and empty host names in the entry select the default hosts in the
  // constructor.
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, instance->settings.Tag, entry.APIKey, entry.LogIngestionHost,
                entry.MetricIngestionHost, stream::InstanceSeams(instance));
  return p;
}

}  // namespace mv::newrelic
