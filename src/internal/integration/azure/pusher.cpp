/*
 * Turns batches of observations into HTTP posts for the Application Insights track endpoint.
 * SortBatch walks a batch once, encoding numbers and most text as JSON lines in one Payload and
 * gathering the lines of dataset "log" in a RawData. Send later picks the submit method by the
 * type the item holds. Both submit methods end in Post, which checks the status and then has
 * JudgeTrackAnswer read the body, since a 2xx answer can still refuse items.
 */
#include "internal/integration/azure/pusher.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/send.h"
#include "internal/integration/stream/walk.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::azure {
namespace {

constexpr const char* kLabel = "azure";
constexpr std::string_view kOperationID = "operation_id";

using Properties = std::map<std::string_view, std::string_view>;

// Later writes win: custom tags replace observation tags of the same name, and the three fixed
// keys replace both, so a tag called "source" gives way to SourceName. The map holds views, so it
// must not outlive attrs or obs; its sorted keys give the properties a stable order.
Properties PropertiesOf(const records::ObservationAttributes& attrs,
                        const records::Observation& obs) {
  Properties p;
  for (const auto& [k, v] : obs.Tags) p[k] = v;
  for (const auto& [k, v] : attrs.CustomTags) p[k] = v;
  p["sourceType"] = attrs.SourceType;
  p["source"] = attrs.SourceName;
  p["datatype"] = attrs.LogType;
  return p;
}

// Begins with a comma, so it must follow a member already written in the same object; here that is
// "ver":2 or the metrics array.
void AppendProperties(std::string* out, const Properties& p) {
  out->append(",\"properties\":{");
  bool first = true;
  for (const auto& [k, v] : p) {
    if (!first) out->push_back(',');
    first = false;
    base::AppendJsonString(out, k);
    out->push_back(':');
    base::AppendJsonString(out, v);
  }
  out->push_back('}');
}

}  // namespace

// Division truncates toward zero, so times before the epoch need a step down: -1 ns gives 0
// seconds with a remainder, then -1, which is 23:59:59 on 31 December 1969 in UTC. As 0 stands for
// the present, the epoch itself cannot be written.
std::string TelemetryTime(int64_t unix_nanos) {
  time_t secs = unix_nanos == 0
                    ? std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())
                    : static_cast<time_t>(unix_nanos / 1000000000);
  // Go's time keeps whole seconds below zero as floor, so a time just before the epoch stays
  // in its own second.
  if (unix_nanos < 0 && unix_nanos % 1000000000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns a negative number on failure; used as a size it would be huge, so it becomes
  // an empty string.
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is written once, so hours and minutes are taken from the absolute offset. For
    // -12600 seconds, a is 12600 and the suffix is "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    out += buf;
  }
  return out;
}

base::Status JudgeTrackAnswer(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value. That is not an
  // object, so the next line accepts the answer on its status alone.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Ok();
  const auto received = j.find("itemsReceived");
  const auto accepted = j.find("itemsAccepted");
  // Without two integer counts there is nothing to compare, and the answer counts as a success.
  if (received == j.end() || accepted == j.end() || !received->is_number_integer() ||
      !accepted->is_number_integer()) {
    return base::Ok();
  }
  const int64_t got = received->get<int64_t>();
  const int64_t took = accepted->get<int64_t>();
  if (took >= got) return base::Ok();
  // Stands in when the service refuses items without a usable error entry. With 3 received and 2
  // accepted, the message then reads "azure accepted 2 of 3 items, first error: none given".
  std::string first = "none given";
  const auto errors = j.find("errors");
  if (errors != j.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object()) {
    const nlohmann::json& e = (*errors)[0];
    first = base::Sprintf("index %v, status %v: %s", e.value("index", int64_t{-1}),
                          e.value("statusCode", int64_t{0}), e.value("message", std::string()));
  }
  return base::Fail(
      base::Sprintf("%s accepted %d of %d items, first error: %s", kLabel, took, got, first));
}

// The default endpoint is chosen twice because the base needs it for its name before endpoint_
// exists. name_for_api_ is built from the member instrument_key_, as the parameter has been moved
// from by then; this relies on instrument_key_ being declared first in the class.
Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string env,
               std::string instrument_key, const std::string& endpoint, stream::Seams seams)
    : stream::AsyncPusher<Item>(
          key,
          stream::AsyncSettings{
              .name = stream::NameWithURL("AzurePusher:",
                                          endpoint.empty() ? kDefaultEndpoint : endpoint),
              .features = features,
              .workers = kWorkers,
              .seams = std::move(seams),
          }),
      env_(std::move(env)),
      endpoint_(endpoint.empty() ? kDefaultEndpoint : endpoint),
      instrument_key_(std::move(instrument_key)),
      name_for_api_(base::Sprintf("Microsoft.ApplicationInsights.%s.Metric", instrument_key_)) {
  client_ = &NewClient(
      stream::ClientSpec{.names = {kLabel}, .timeout = kTimeout, .tls = nullptr, .retry = {}});
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Item>& items) {
  Payload payload;
  RawData raw;
  // Every item starts the same up to its time; the rest depends on the observation.
  std::string head = "{\"ver\":1,\"name\":";
  base::AppendJsonString(&head, name_for_api_);
  head += ",\"time\":";
  std::string ikey = ",\"iKey\":";
  base::AppendJsonString(&ikey, instrument_key_);
  // An alias for the body being built, so payload must not be moved until the walk is over.
  std::string& out = payload.body;
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    const bool text = a.kind == stream::ValueKind::kText;
    // Text of dataset "log" skips the JSON form and is copied, because raw outlives this callback
    // and is queued as its own work item.
    if (text && a.attrs->LogType == "log") {
      raw.emplace_back(a.text);
      return;
    }
    out += head;
    base::AppendJsonString(&out, TelemetryTime(a.obs->Timestamp));
    out += ikey;
    out += ",\"tags\":{";
    if (text) {
      // The operation id is written as a tag of the item for text alone. The same observation tag
      // still appears under properties, since PropertiesOf copies every tag.
      auto op = a.obs->Tags.find(std::string(kOperationID));
      if (op != a.obs->Tags.end() && !op->second.empty()) {
        out += "\"ai.operation.id\":";
        base::AppendJsonString(&out, op->second);
      }
    }
    out += "},\"data\":{\"baseType\":";
    out += text ? "\"MessageData\"" : "\"MetricData\"";
    out += ",\"baseData\":{\"ver\":2";
    if (!text) {
      out += ",\"metrics\":[{\"name\":";
      base::AppendJsonString(&out, a.attrs->Name);
      out += ",\"kind\":0,\"value\":";
      base::AppendJsonFloat(&out, a.number);
      out += "}]";
    }
    AppendProperties(&out, PropertiesOf(*a.attrs, *a.obs));
    if (text) {
      out += ",\"message\":";
      base::AppendJsonString(&out, a.text);
    }
    // Closes baseData, data and the item itself; the newline ends the item's JSON line.
    out += "}}}\n";
    ++payload.items;
  });
  // Empty parts are not queued, so a batch with nothing accepted adds no work item.
  if (payload.items > 0) items.emplace_back(std::move(payload));
  if (!raw.empty()) items.emplace_back(std::move(raw));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Item& item) {
  if (Payload* p = std::get_if<Payload>(&item)) return SubmitPayload(ctx, *p);
  return SubmitRaw(ctx, std::get<RawData>(item));
}

base::Status Pusher::SubmitPayload(const base::ContextPtr& ctx, Payload& p) {
  if (p.items == 0) return base::Ok();
  // The instrumentation key in every item (and in its name) is a credential: never logged whole.
  if (log::TraceOn()) log::Trace("payload: %s", cleanhttp::MaskSecrets(p.body, {instrument_key_}));
  // Moves the body out, so the trace has to come before this line and p has no usable body
  // afterwards.
  return Post(stream::PostRequest(ctx, endpoint_, std::move(p.body),
                                  {{"Content-Type", "application/json"}}));
}

base::Status Pusher::SubmitRaw(const base::ContextPtr& ctx, const RawData& lines) {
  if (lines.empty()) return base::Ok();
  // Allows two bytes per line for "\r\n", slightly more than needed because separators go between
  // lines: "ab" and "c" reserve 7 bytes for a body of 5.
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  std::string body;
  body.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += "\r\n";
    body += lines[i];
  }
  if (log::TraceOn()) log::Trace("submitting body to azure app insights: %q", body);
  return Post(stream::PostRequest(ctx, endpoint_, std::move(body),
                                  {{"Content-Type", "application/x-json-stream"}}));
}

// A failed request or a refused status returns here with its own error; the body is judged only
// after both have passed.
base::Status Pusher::Post(const cleanhttp::Request& req) {
  auto resp = stream::DoWithStatusCheck(*client_, req, kLabel);
  if (!resp) return base::Fail(resp.error());
  // A 206 (or any 2xx) that refused some items is a failure: those items are lost.
  return JudgeTrackAnswer(resp->body);
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& instrument_key, const std::string& endpoint,
                                  stream::Seams seams) {
  return stream::MakePusher<Pusher>(features, env, instrument_key, endpoint, std::move(seams));
}

// The instance's tag is passed as env and the stream's API key as the instrumentation key. An
// empty entry.Endpoint is passed on as it is, and the constructor puts kDefaultEndpoint in its
// place.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::AzureStream& entry) {
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, instance->settings.Tag, entry.APIKey, entry.Endpoint,
                stream::InstanceSeams(instance));
  return p;
}

}  // namespace mv::azure
