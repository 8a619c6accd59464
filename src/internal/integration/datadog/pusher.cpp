/*
 * Turns batches of observations into JSON requests for the series and log endpoints. `SortBatch`
 * splits a batch into a list of numbers and a list of texts, and `Send` later takes one list to
 * `SubmitMetrics` or `SubmitLogs`. Both encode entry by entry through `ArrayBodies`, which starts
 * a new body when a bound is reached, and hand the finished bodies to `Post`. `SeriesBodies` and
 * `LogBodies` run the same encoders over plain structs. The encoders leave out empty members, so
 * they depend on each other for where the commas go.
 */
#include "internal/integration/datadog/pusher.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/send.h"
#include "internal/integration/stream/walk.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::datadog {
namespace {

// `Post` compares the start of an error message with these labels and puts the label in front when
// it is not there, so a change here changes the logged failure text.
constexpr const char* kLabelMetric = "datadog metric";
constexpr const char* kLabelLog = "datadog log";

// One series entry; `tags_json` is the tag list already encoded as a JSON array ("" for none).
void AppendSeriesEntry(std::string* out, std::string_view metric, int64_t time, double value,
                       bool count, int interval, std::string_view host,
                       std::string_view tags_json) {
  out->push_back('{');
  // The comma can be written right here because `points` follows in every case. The later members
  // are optional, so each brings its own leading comma.
  if (!metric.empty()) {
    out->append("\"metric\":");
    base::AppendJsonString(out, metric);
    out->push_back(',');
  }
  out->append("\"points\":[[");
  out->append(std::to_string(time));
  out->push_back(',');
  base::AppendJsonFloat(out, value);
  out->append(count ? "]],\"type\":\"count\"" : "]],\"type\":\"gauge\"");
  // An interval of 0 means none and is left out of the entry.
  if (interval != 0) {
    out->append(",\"interval\":");
    out->append(std::to_string(interval));
  }
  if (!host.empty()) {
    out->append(",\"host\":");
    base::AppendJsonString(out, host);
  }
  if (!tags_json.empty()) {
    out->append(",\"tags\":");
    out->append(tags_json);
  }
  out->push_back('}');
}

// Writes nothing for an empty list, not `[]`: `AppendSeriesEntry` takes the empty string as the
// sign to leave `tags` out.
void AppendTagsJson(std::string* out, const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  out->push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out->push_back(',');
    base::AppendJsonString(out, tags[i]);
  }
  out->push_back(']');
}

// The members of a log entry after its message: `"ddtags":...,"ddsource":...` with the leading
// comma, each left out when empty.
void AppendLogTail(std::string* out, std::string_view tags, std::string_view source) {
  if (!tags.empty()) {
    out->append(",\"ddtags\":");
    base::AppendJsonString(out, tags);
  }
  if (!source.empty()) {
    out->append(",\"ddsource\":");
    base::AppendJsonString(out, source);
  }
}

// `tail` as made by `AppendLogTail`; members are left out when empty.
void AppendLogEntry(std::string* out, std::string_view message, std::string_view tail) {
  if (message.empty()) {
    if (tail.empty()) {
      out->append("{}");
      return;
    }
    out->push_back('{');
    // The tail begins with the comma meant to follow `message`. With no message that comma would
    // make the JSON invalid, so it is dropped: `,"ddsource":"sn"` becomes `{"ddsource":"sn"}`.
    out->append(tail.substr(1));
    out->push_back('}');
    return;
  }
  out->append("{\"message\":");
  base::AppendJsonString(out, message);
  out->append(tail);
  out->push_back('}');
}

// The tag list of an observation: the group's fixed part, then the observation's own tags,
// then the group's custom tags.
template <typename Add>
void EachTag(const records::ObservationAttributes& attrs, const records::Observation& obs,
             std::string_view env, Add add) {
  // The three fixed tags are added even when their value is empty, so the list has at least three
  // elements.
  add("sourceType:", attrs.SourceType);
  add("source:", attrs.SourceName);
  add("tag:", env);
  // The name passed to `add` is a temporary string that ends with the call, so `add` must copy it,
  // as both callers do. A name found in both the observation's tags and the custom tags is listed
  // twice.
  for (const auto& [k, v] : obs.Tags) add(k + ":", v);
  for (const auto& [k, v] : attrs.CustomTags) add(k + ":", v);
}

std::string TagsJoined(const records::ObservationAttributes& attrs, const records::Observation& obs,
                       std::string_view env) {
  std::string out;
  EachTag(attrs, obs, env, [&](std::string_view k, std::string_view v) {
    if (!out.empty()) out.push_back(',');
    out.append(k);
    out.append(v);
  });
  return out;
}

std::string TagsJson(const records::ObservationAttributes& attrs, const records::Observation& obs,
                     std::string_view env) {
  std::vector<std::string> tags;
  EachTag(attrs, obs, env, [&](std::string_view k, std::string_view v) {
    tags.push_back(std::string(k) + std::string(v));
  });
  std::string out;
  AppendTagsJson(&out, tags);
  return out;
}

// Gathers encoded entries into arrays `open ... close`, within the bounds. Entries are encoded
// straight into the body being filled (`Begin`, write, `End`), which is reserved once from a hint,
// so that a body is neither built twice nor grown by repeated copying.
class ArrayBodies {
 public:
  // `max_bytes` covers the whole body, `open` and `close` included. An entry that is larger by
  // itself still goes out, alone in its body.
  ArrayBodies(std::string_view open, std::string_view close, size_t max_entries, size_t max_bytes)
      : open_(open), close_(close), max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Expects about `bytes` of entries in all.
  void ReserveHint(size_t bytes) { hint_ = bytes + open_.size() + close_.size() + 16; }

  void Add(std::string_view entry) {
    Begin()->append(entry);
    End();
  }

  // The body to write one entry to; `End` when it is written.
  std::string* Begin() {
    // A full body is closed when the next entry arrives, not when its last one ends. With a bound
    // of 2, the third `Begin` closes the first body.
    if (entries_ >= max_entries_) Close();
    if (entries_ == 0) {
      if (current_.capacity() == 0) current_.reserve(std::min(hint_, max_bytes_));
      current_.assign(open_);
      mark_ = current_.size();
    } else {
      // The mark is taken before the comma, so that `End` can cut off the comma together with the
      // entry.
      mark_ = current_.size();
      current_.push_back(',');
    }
    return &current_;
  }
  void End() {
    // `entries_` does not yet count the entry just written, so the first entry of a body stays
    // whatever its size. With 24-byte entries, `[` and `]` and a bound of 51, two entries make
    // 1+24+1+24+1 = 51 and fit; a third makes 76 and is moved.
    if (entries_ > 0 && current_.size() + close_.size() > max_bytes_) {
      // The entry does not fit: it starts the next body.
      std::string entry = current_.substr(mark_ + 1);
      // Cuts the body back to its earlier entries. `Close` must follow before `Begin`, as it
      // resets `entries_` to 0 and so makes `Begin` write `open_` again; the increment below then
      // counts the moved entry as the first of the new body.
      current_.resize(mark_);
      Close();
      Begin()->append(entry);
    }
    ++entries_;
  }

  // Closes the last body if it holds an entry; with nothing added the result is an empty list, not
  // an empty array body. The list is moved out, so this is the last call on the object.
  std::vector<std::string> Take() {
    if (entries_ > 0) Close();
    return std::move(done_);
  }

 private:
  void Close() {
    current_.append(close_);
    const size_t used = current_.size();
    done_.push_back(std::move(current_));
    current_ = std::string();
    hint_ = hint_ > used ? hint_ - used : 0;
    entries_ = 0;
  }

  const std::string open_, close_;
  const size_t max_entries_, max_bytes_;
  size_t hint_ = 0;
  std::string current_;
  // Length of `current_` before the entry being written and its comma.
  size_t mark_ = 0;
  // Entries finished in `current_`; 0 makes the next `Begin` start a body from `open_`.
  size_t entries_ = 0;
  std::vector<std::string> done_;
};

}  // namespace

std::vector<std::string> SeriesBodies(const SeriesData& series, std::string_view host,
                                      size_t max_bytes) {
  // The entry bound is one more than there are entries, so it is never reached and `max_bytes`
  // alone splits the series.
  ArrayBodies bodies("{\"series\":[", "]}", series.size() + 1, max_bytes);
  std::string entry;
  std::string tags;
  for (const Series& s : series) {
    entry.clear();
    tags.clear();
    AppendTagsJson(&tags, s.Tags);
    AppendSeriesEntry(&entry, s.Metric, s.Time, s.Value, s.Count, s.Interval, host, tags);
    bodies.Add(entry);
  }
  return bodies.Take();
}

std::vector<std::string> LogBodies(const LogData& logs, size_t max_entries, size_t max_bytes) {
  ArrayBodies bodies("[", "]", max_entries, max_bytes);
  std::string entry;
  std::string tail;
  for (const LogEntry& e : logs) {
    entry.clear();
    tail.clear();
    AppendLogTail(&tail, e.Tags, e.Source);
    AppendLogEntry(&entry, e.Message, tail);
    bodies.Add(entry);
  }
  return bodies.Take();
}

// Members are initialised in the order of their declaration, so `api_key_` and `host_` are ready
// when the two endpoints are built. The endpoints must read the member `api_key_`, since the
// parameter has been moved from by then.
Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string env,
               std::string api_key, const std::string& log_host, const std::string& metric_host,
               stream::Seams seams)
    : stream::AsyncPusher<Refs>(key,
                                stream::AsyncSettings{
                                    .name = kName,
                                    .features = features,
                                    .workers = kWorkers,
                                    .seams = std::move(seams),
                                }),
      env_(std::move(env)),
      api_key_(std::move(api_key)),
      host_(HostName()),
      // The values go in as they are: the hosts and the key come from the operator's document.
      log_endpoint_(base::Sprintf("https://%s/v1/input/%s?hostname=%s",
                                  log_host.empty() ? kDefaultLogHost : log_host, api_key_, host_)),
      metric_endpoint_(base::Sprintf("https://%s/api/v1/series?api_key=%s",
                                     metric_host.empty() ? kDefaultMetricHost : metric_host,
                                     api_key_)) {
  // Series and logs are posted through this one client, so the timeout and the retry settings hold
  // for both.
  stream::ClientSpec spec{.names = {"datadog"},
                          .timeout = kTimeout,
                          .tls = nullptr,
                          .retry = stream::ClientRetry{kRetryInitial, kRetryLimit}};
  client_ = &NewClient(spec);
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Refs>& items) {
  // Only references are taken here; the encoding runs on the workers, so that the reporter's
  // task does not wait for it.
  stream::Refs series;
  stream::Refs logs;
  const size_t n = stream::CountObservations(batch);
  series.items.reserve(features_.Contains("metric") ? n : 0);
  logs.items.reserve(n);
  // Text goes to the logs and every other accepted kind to the series, where `number` is read as
  // its value.
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    (a.kind == stream::ValueKind::kText ? logs : series).Add(a);
  });
  // An empty list queues no item, so a batch with nothing accepted queues none at all.
  if (!series.empty()) items.push_back(Refs{std::move(series), true});
  if (!logs.empty()) items.push_back(Refs{std::move(logs), false});
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Refs& item) {
  return item.metrics ? SubmitMetrics(ctx, item.refs) : SubmitLogs(ctx, item.refs);
}

base::Status Pusher::SubmitMetrics(const base::ContextPtr& ctx, const stream::Refs& refs) {
  if (refs.empty()) return base::Ok();
  ArrayBodies bodies("{\"series\":[", "]}", refs.size() + 1, kMaxSeriesBytes);
  bodies.ReserveHint(refs.size() * (160 + host_.size()));
  // The tag list is the same for the observations of one group that carry no tags of their own.
  const records::ObservationGroup* tags_group = nullptr;
  std::string group_tags;
  std::string own_tags;
  for (const stream::Ref& r : refs.items) {
    const records::ObservationAttributes& attrs = *r.group->Attributes;
    const std::string* tags = &group_tags;
    if (!r.obs->Tags.empty()) {
      // An observation with its own tags is encoded apart, which leaves `group_tags` valid. For
      // three observations of one group where only the second has tags, the group's list is
      // encoded once and used for the first and the third.
      own_tags = TagsJson(attrs, *r.obs, env_);
      tags = &own_tags;
    } else if (tags_group != r.group) {
      // `tags_group` must change together with `group_tags`; otherwise observations would be sent
      // with the tags of another group.
      group_tags = TagsJson(attrs, *r.obs, env_);
      tags_group = r.group;
    }
    // The integer division drops the fraction of a second: 1500000000999999999 becomes 1500000000.
    // Type 2 is sent as a count, any other type as a gauge.
    AppendSeriesEntry(bodies.Begin(), attrs.Name, r.obs->Timestamp / 1000000000, r.number,
                      r.obs->Type == 2, r.obs->Interval, host_, *tags);
    // Needed after each `Begin`: an entry that is not ended is not counted, and as the first of
    // its body it would be overwritten by the next `Begin`.
    bodies.End();
  }
  return Post(ctx, metric_endpoint_, bodies.Take(), kLabelMetric);
}

base::Status Pusher::SubmitLogs(const base::ContextPtr& ctx, const stream::Refs& refs) {
  if (refs.empty()) return base::Ok();
  ArrayBodies bodies("[", "]", kMaxLogEntries, kMaxLogBytes);
  size_t text_bytes = 0;
  for (const stream::Ref& r : refs.items) text_bytes += r.text.size();
  bodies.ReserveHint(text_bytes + refs.size() * 96);
  const records::ObservationGroup* tail_group = nullptr;
  std::string group_tail;
  std::string own_tail;
  for (const stream::Ref& r : refs.items) {
    const records::ObservationAttributes& attrs = *r.group->Attributes;
    const std::string* tail = &group_tail;
    if (!r.obs->Tags.empty()) {
      own_tail.clear();
      // The joined tags become a single JSON string, unlike the array that the series carry. The
      // tail is cached by group in the same way as the tags in `SubmitMetrics`.
      AppendLogTail(&own_tail, TagsJoined(attrs, *r.obs, env_), attrs.SourceName);
      tail = &own_tail;
    } else if (tail_group != r.group) {
      group_tail.clear();
      AppendLogTail(&group_tail, TagsJoined(attrs, *r.obs, env_), attrs.SourceName);
      tail_group = r.group;
    }
    AppendLogEntry(bodies.Begin(), r.text, *tail);
    bodies.End();
  }
  return Post(ctx, log_endpoint_, bodies.Take(), kLabelLog);
}

base::Status Pusher::Post(const base::ContextPtr& ctx, const std::string& url,
                          std::vector<std::string> bodies, const char* label) {
  // The posting callback holds `ctx` and `url` by reference, so it may run only while this call
  // lasts.
  return stream::SendBodies(
      *client_, std::move(bodies), label,
      [&](std::string body) {
        return stream::PostRequest(ctx, url, std::move(body),
                                   {{"Content-Type", "application/json"}}, {api_key_});
      },
      [label](base::Status st) {
        // The client's retry gives up with its own error, which does not say what was sent.
        if (!st && st.error().message().rfind(label, 0) != 0) {
          // Reached when the message does not already start with the label, so the label is not
          // put there twice. The first error is passed on to `Wrap` along with the new text.
          st = base::Fail(
              base::Error::Wrap(base::Sprintf("%s: %s", label, st.error().message()), st.error()));
        }
        return st;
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
    const config::DatadogStream& entry) {
  // Settings and seams are both taken from `instance`, not from `env`. The settings' tag ends up
  // as the `tag:` element of each observation's tag list.
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, instance->settings.Tag, entry.APIKey, entry.LogIngestionHost,
                entry.MetricIngestionHost, stream::InstanceSeams(instance));
  return p;
}

}  // namespace mv::datadog
