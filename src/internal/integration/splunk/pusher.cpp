#include "internal/integration/splunk/pusher.h"

#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/walk.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::splunk {
namespace {

constexpr const char* kLabel = "splunk";

void Member(std::string* out, bool& first, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out->push_back(first ? '{' : ',');
  first = false;
  base::AppendJsonString(out, key);
  out->push_back(':');
  base::AppendJsonString(out, value);
}

// The members before the event; nothing when they are all empty.
void AppendEventStart(std::string* out, std::string_view source_type, std::string_view source,
                      std::string_view host, std::string_view index) {
  bool first = true;
  Member(out, first, "sourcetype", source_type);
  Member(out, first, "source", source);
  Member(out, first, "host", host);
  Member(out, first, "index", index);
}

// The event member and the end of the object; `started` when a member was written before.
void AppendEventEnd(std::string* out, bool started, std::string_view event) {
  bool first = !started;
  Member(out, first, "event", event);
  out->append(first ? "{}\n" : "}\n");
}

}  // namespace

void AppendEvent(std::string* out, std::string_view source_type, std::string_view source,
                 std::string_view host, std::string_view index, std::string_view event) {
  const size_t before = out->size();
  AppendEventStart(out, source_type, source, host, index);
  AppendEventEnd(out, out->size() > before, event);
}

void AppendEvent(std::string* out, const Payload& p) {
  AppendEvent(out, p.SourceType, p.Source, p.Host, p.Index, p.Event);
}

Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string url,
               std::string token, const std::optional<tlsext::Config>& tls, std::string index,
               stream::Seams seams)
    : stream::AsyncPusher<Events>(key,
                                  stream::AsyncSettings{
                                      .name = stream::NameWithURL("SplunkPusher: ", url),
                                      .features = features,
                                      .workers = kWorkers,
                                      .seams = std::move(seams),
                                  }),
      url_(std::move(url)),
      token_(std::move(token)),
      index_(index.empty() ? std::string(kDefaultIndex) : std::move(index)) {
  stream::ClientSpec spec{.names = {kLabel}, .timeout = kTimeout, .tls = nullptr, .retry = {}};
  if (tls.has_value()) {
    auto loaded = tlsext::LoadTLSConfig(*tls);
    if (loaded) {
      spec.tls = *loaded;
    } else {
      log::Error("invalid tls config %v using default conf", loaded.error());
    }
  }
  client_ = &NewClient(spec);
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Events>& items) {
  // Only references are taken here; the reporter's task does not wait for the encoding.
  Events events;
  events.host = HostName();
  events.refs.items.reserve(stream::CountObservations(batch));
  stream::Walk(batch, features_, [&](const stream::Accepted& a) { events.refs.Add(a); });
  // Also an empty list: one item per batch, whose worker then sends nothing.
  items.push_back(std::move(events));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Events& events) {
  if (events.refs.empty()) return base::Ok();

  stream::BodyBatcher bodies(kMaxRequestBytes);
  // A guess of the encoded size, so that bodies are allocated once.
  bodies.ReserveHint(events.refs.size() * (96 + events.host.size() + index_.size()));
  // Every member but the event is the same for the observations of one group (those with a
  // capture id aside): their encoded start is made once per group.
  stream::ReportNameCache names;
  const records::ObservationGroup* prefix_group = nullptr;
  std::string prefix;
  std::string capture_prefix;
  std::string event;
  std::string text;
  char number[64];
  for (const stream::Ref& r : events.refs.items) {
    std::string_view value;
    if (r.kind == stream::ValueKind::kText) {
      if (r.obs->Tags.find(std::string(records::kTagPatternCount)) == r.obs->Tags.end()) {
        value = r.text;
      } else {
        text = stream::LogText(*r.obs, r.text);
        value = text;
      }
    } else {
      const int n = std::snprintf(number, sizeof(number), "%f", r.number);
      if (n > 0 && static_cast<size_t>(n) < sizeof(number)) {
        value = std::string_view(number, static_cast<size_t>(n));
      } else {
        text = stream::NumberText(r.number);
        value = text;
      }
    }
    const std::string* start = &prefix;
    if (r.obs->Tags.find(std::string(records::kTagCaptureID)) != r.obs->Tags.end()) {
      capture_prefix.clear();
      AppendEventStart(&capture_prefix, r.group->Attributes->SourceType, names.Of(*r.group, *r.obs),
                       events.host, index_);
      start = &capture_prefix;
    } else if (prefix_group != r.group) {
      prefix.clear();
      AppendEventStart(&prefix, r.group->Attributes->SourceType, names.Of(*r.group, *r.obs),
                       events.host, index_);
      prefix_group = r.group;
    }
    event.assign(*start);
    AppendEventEnd(&event, !start->empty(), value);
    bodies.Add(event);
  }
  const std::string auth = "Splunk " + token_;
  std::vector<std::string> parts = bodies.Take();
  base::MultiError errs;
  for (std::string& body : parts) {
    // Each request closes its connection: collectors behind load balancers pin a kept-alive
    // connection to one indexer.
    cleanhttp::Request req = stream::PostRequest(
        ctx, url_, std::move(body),
        {{"Authorization", auth}, {"Content-Type", "application/json"}, {"Connection", "close"}});
    base::Status st = httpext::SendWithCaringResponseCode(*client_, req, kLabel);
    if (parts.size() == 1) return st;
    errs.Append(st);
  }
  return errs.ErrorOrNil();
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& url,
                                  const std::string& token,
                                  const std::optional<tlsext::Config>& tls,
                                  const std::string& index, stream::Seams seams) {
  return stream::MakePusher<Pusher>(features, url, token, tls, index, std::move(seams));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::SplunkStream& entry) {
  tlsext::Config tls;
  if (entry.TLS.has_value()) {
    const config::TLS& t = *entry.TLS;
    tls = tlsext::Config{t.DisableVerify, t.CAFile,      t.CAPath,        t.CRTFile,
                         t.KeyFile,       t.KeyPassword, t.ClientAuthType};
  }
  std::shared_ptr<types::StoppablePusher> p = NewPusher(features, entry.Endpoint, entry.Token, tls,
                                                        entry.Index, stream::InstanceSeams(env));
  return p;
}

}  // namespace mv::splunk
