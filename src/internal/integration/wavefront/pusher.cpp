/*
 * Turns accepted metric values into lines of text and posts them, one request per batch.
 * `SortBatch` walks a batch, gives each value the point tags of its source from `TagsOf`, and
 * queues the result as one item; `Send` later writes that item into a body and posts it. The tags
 * are shared by pointer between the cache and the queued metrics and are const, so an entry that
 * leaves the cache does not affect lines still waiting. The cache only saves work: when it could
 * not be made, `TagsOf` builds the tags on each call.
 */
#include "internal/integration/wavefront/pusher.h"

#include <cstdio>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/walk.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::wavefront {
namespace {

// Names the client and also opens the message logged for an unexpected status code.
constexpr const char* kLabel = "wavefront";
constexpr std::string_view kLabelsPrefix = "labels.";

// These custom tags keep their own names, and the "labels." ones are renamed. A custom tag that is
// neither, such as "team", is not sent.
constexpr std::string_view kCopiedTagKeys[] = {
    "controllerKind", "controllerName", "controllerLogicalName", "pod_name", "pod_id",
    "container_name", "docker_id",      "namespace_name",
};

// Keeps keys unique: a repeated key takes the new value but stays in its first position.
// "labels.app x" and "labels.app y" both become "label.app", so one tag remains, with the value of
// whichever was visited later.
void Set(PointTags& tags, std::string key, std::string_view value) {
  for (auto& [k, v] : tags) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  tags.emplace_back(std::move(key), std::string(value));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A quoted value must not end early nor end the line: quotes and backslashes are escaped, line
// breaks become blanks.
void AppendEscaped(std::string* out, std::string_view v) {
  // The value a"b\c followed by a line break and d comes out as a\"b\\c d. A carriage return with
  // a line feed gives two blanks, one for each character.
  for (char c : v) {
    switch (c) {
      case '"':
      case '\\':
        out->push_back('\\');
        out->push_back(c);
        break;
      case '\n':
      case '\r':
        out->push_back(' ');
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace

// Appends to the caller's string, so that `Send` can write a whole batch into one buffer.
void Metric::AppendTo(std::string* out) const {
  out->append(Name);
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof(buf), " %f %lld source=", Value, static_cast<long long>(Timestamp));
  // `snprintf` returns the length it needed, not what it wrote, so a result of 64 or more means
  // the text was cut. A value such as 1e300 has 301 digits before the point under "%f" and takes
  // the other branch, which has no fixed size.
  if (n > 0 && static_cast<size_t>(n) < sizeof(buf)) {
    out->append(buf, static_cast<size_t>(n));
  } else {
    out->append(base::Sprintf(" %f %d source=", Value, Timestamp));
  }
  out->append(Source);
  out->push_back(' ');
  if (Tags == nullptr) return;
  bool first = true;
  for (const auto& [k, v] : *Tags) {
    if (!first) out->push_back(' ');
    first = false;
    out->append(k);
    out->append("=\"");
    AppendEscaped(out, v);
    out->push_back('"');
  }
}

std::string Metric::String() const {
  std::string out;
  AppendTo(&out);
  return out;
}

PointTags CreateTags(const records::ObservationAttributes& attrs, std::string_view env,
                     std::string_view host) {
  PointTags tags;
  // Five fixed tags, and at most one more for each custom tag, as no key is both a copied one and
  // a "labels." one.
  tags.reserve(5 + attrs.CustomTags.size());
  Set(tags, "tag", env);
  Set(tags, "type", attrs.SourceType);
  Set(tags, "_source", attrs.SourceName);
  Set(tags, "mv_sourcename", attrs.Source);
  Set(tags, "nodename", host);
  // Walks the fixed list rather than the custom tags, so the copied tags come out in the order of
  // the list.
  for (std::string_view key : kCopiedTagKeys) {
    auto it = attrs.CustomTags.find(std::string(key));
    if (it != attrs.CustomTags.end()) Set(tags, std::string(key), it->second);
  }
  for (const auto& [key, value] : attrs.CustomTags) {
    if (key.size() < kLabelsPrefix.size() || key.compare(0, kLabelsPrefix.size(), kLabelsPrefix))
      continue;
    // The first blank-free word after the prefix names the label.
    std::string_view rest = std::string_view(key).substr(kLabelsPrefix.size());
    size_t from = 0;
    while (from < rest.size() && IsBlank(rest[from])) ++from;
    size_t to = from;
    while (to < rest.size() && !IsBlank(rest[to])) ++to;
    // A bare "labels." leaves no word to name the tag. It is logged and skipped, and the remaining
    // tags are still built.
    if (to == from) {
      log::Error("Failed to decomposed %s from attributes.CustomTags, err: %v", key,
                 "unexpected EOF");
      continue;
    }
    // "labels.note x" becomes "label.note"; what follows the blank is dropped.
    Set(tags, "label." + std::string(rest.substr(from, to - from)), value);
  }
  return tags;
}

// Only `settings.seams` is moved into the base class, so the expiry, the sweep period and the
// timers can still be read from `settings` afterwards.
Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string env,
               std::string token, std::string endpoint, Settings settings)
    : stream::AsyncPusher<MetricData>(key,
                                      stream::AsyncSettings{
                                          .name = kName,
                                          .features = features,
                                          .workers = kWorkers,
                                          .seams = std::move(settings.seams),
                                      }),
      env_(std::move(env)),
      token_(std::move(token)),
      endpoint_(std::move(endpoint)),
      tag_expiry_(settings.tag_expiry) {
  auto made = cache::NewCache<std::string, std::shared_ptr<const PointTags>>(
      settings.tag_expiry, settings.tag_sweep, nullptr, {settings.timers});
  if (made) {
    tags_ = std::move(*made);
  } else {
    // Only a sweep period that is not positive fails; tags are then built for every value.
    log::Error("wavefront tag cache not made, err: %v", made.error());
  }
  // No retry is set, so a batch that fails is not sent a second time.
  client_ = &NewClient(
      stream::ClientSpec{.names = {kLabel}, .timeout = kTimeout, .tls = nullptr, .retry = {}});
}

// The base class finishes first and its status is the one returned; the result of stopping the
// cache is dropped. There may be no cache to stop.
base::Status Pusher::StopAfterQueue() {
  base::Status st = stream::AsyncPusher<MetricData>::StopAfterQueue();
  if (tags_ != nullptr) (void)tags_->Stop();
  return st;
}

// The source id alone is the key: other attributes with the same id get the cached tags until the
// entry expires. Two callers that miss at the same moment each build and return their own set.
std::shared_ptr<const PointTags> Pusher::TagsOf(const records::ObservationAttributes& attrs,
                                                const std::string& host) {
  if (tags_ != nullptr) {
    if (auto hit = tags_->Get(attrs.Source)) return *hit;
  }
  auto made = std::make_shared<const PointTags>(CreateTags(attrs, env_, host));
  if (tags_ != nullptr) tags_->PutWithExpire(attrs.Source, made, tag_expiry_);
  return made;
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<MetricData>& items) {
  MetricData metrics;
  // Read once, so that all lines of a batch name the same source host.
  const std::string host = HostName();
  const records::ObservationAttributes* last_attrs = nullptr;
  std::shared_ptr<const PointTags> last_tags;
  std::string last_name;
  stream::Walk(
      batch, features_,
      [&](const stream::Accepted& a) {
        // Values of one group share the same attributes object, so comparing pointers is enough to
        // look up the tags and build the name once per run of values. The pointers stay valid
        // because the batch outlives the walk.
        if (a.attrs != last_attrs) {
          last_attrs = a.attrs;
          last_tags = TagsOf(*a.attrs, host);
          last_name = base::Sprintf("%s.%s.%s", "~morvantis", env_, a.attrs->Name);
          if (log::TraceOn()) {
            std::string shown;
            for (const auto& [k, v] : *last_tags) shown += k + ":" + v + " ";
            log::Trace("tags to send k8s %v", shown);
          }
        }
        // The timestamp goes from nanoseconds to whole seconds by integer division, which cuts:
        // 12900000000 becomes 12.
        metrics.push_back(
            Metric{last_name, a.number, a.obs->Timestamp / 1000000000, host, last_tags});
      },
      stream::WalkRules{.texts = false});
  // A batch with nothing but text leaves no metrics, and then no item is queued at all.
  if (!metrics.empty()) items.push_back(std::move(metrics));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, MetricData& metrics) {
  if (metrics.empty()) return base::Ok();
  std::string body;
  // Only a first size for the buffer; longer lines make it grow.
  body.reserve(metrics.size() * 160);
  for (size_t i = 0; i < metrics.size(); ++i) {
    // Line breaks stand between lines, with none after the last.
    if (i > 0) body.push_back('\n');
    metrics[i].AppendTo(&body);
  }
  cleanhttp::Request req = stream::PostRequest(
      ctx, endpoint_, std::move(body),
      {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/octet-stream"}},
      {token_});
  return httpext::SendWithCaringResponseCode(*client_, req, kLabel);
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& token, const std::string& endpoint,
                                  Settings settings) {
  return stream::MakePusher<Pusher>(features, env, token, endpoint, std::move(settings));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::WavefrontStream& entry) {
  // `instance` is read below without a null check, so a null `env` has to be replaced here.
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  Settings settings;
  settings.seams = stream::InstanceSeams(instance);
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, instance->settings.Tag, entry.Token, entry.Endpoint, std::move(settings));
  return p;
}

}  // namespace mv::wavefront
