/*
 * Sorts batches of observations into metric points, log documents and archive buffers and sends
 * each kind through its own queue to its store. BatchPush and SaveAlert fill the queues; the post
 * functions run later as the items' handlers and use whichever repository is current then.
 * SaveHealth writes directly. Repositories and their settings sit together in stores_ under
 * settings_mu_ and are used through leases, so discovery can replace them during a write.
 * NewPusher runs one discovery before start, and Stop ends the discovery thread before it drains
 * the queues and stops the repositories.
 */
#include "internal/integration/morvantis/pusher.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "pkg/retry/retry.h"

namespace mv::morvantis {

using base::Sprintf;

namespace {

// Accepts text only if all of it is a number: "12.5" passes, "12.5x" and "" do not. One leading
// plus is removed first because std::from_chars does not take it, so "+3" gives 3.
bool ParseDecimalFloat(std::string_view text, double* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Returns a pointer into the map, valid only while the map is unchanged, or null when the key is
// absent. Callers can thus tell a missing tag from an empty one.
const std::string* FindTag(const records::TagMap& tags, std::string_view key) {
  auto it = tags.find(std::string(key));
  return it == tags.end() ? nullptr : &it->second;
}

// The container tags of a source, by its type.
records::CustomSourceTags SourceTags(const records::ObservationAttributes& attrs) {
  if (attrs.CustomTags.empty()) return {};
  records::CustomSourceTags t;
  // A missing tag becomes an empty string, so a source with only some of its labels still gets a
  // usable set. A source type outside the three below leaves every field empty.
  auto get = [&](std::string_view key) {
    const std::string* v = FindTag(attrs.CustomTags, key);
    return v ? *v : std::string();
  };
  if (attrs.SourceType == "ECS") {
    t.ECSCluster = get("labels.com.amazonaws.ecs.cluster");
    t.ECSContainerName = get("labels.com.amazonaws.ecs.container-name");
    t.ECSTaskFamily = get("labels.com.amazonaws.ecs.task-definition-family");
    t.ECSTaskVersion = get("labels.com.amazonaws.ecs.task-definition-version");
  } else if (attrs.SourceType == "K8s") {
    t.K8sNamespace = get("namespace_name");
    t.K8sControllerKind = get("controllerKind");
    t.K8sControllerLogicalName = get("controllerLogicalName");
    t.K8sPodName = get("pod_name");
    t.K8sContainerName = get("container_name");
  } else if (attrs.SourceType == "Docker") {
    t.DockerContainerName = get("containerName");
  }
  return t;
}

// Unpacks a queue item's data. The pointer refers to the vector inside `data`, so nothing is
// copied and it is valid only as long as `data` is. `op` and `want` serve the error texts alone.
template <typename T>
base::Result<std::vector<T>*> ItemList(std::any& data, const char* op, const char* want) {
  if (!data.has_value()) {
    return base::Fail(Sprintf("morvantis pusher's %s is called with nil data", op));
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The stored
  // type must match exactly, so the vectors pushed and the handlers' element types have to change
  // together.
  auto* list = std::any_cast<std::vector<T>>(&data);
  if (list == nullptr) {
    return base::Fail(Sprintf("morvantis pusher's %s expects data of type %s but found %s", op,
                              want, data.type().name()));
  }
  return list;
}

// RFC 3339 in UTC with the fraction's trailing zeros cut, as time values print in health entries.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // floor, not a plain cast, so that times before 1970 also leave a fraction between 0 and
  // 999999999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Half a second is 500000000 ns, printed as ".500000000" and cut to ".5". A zero fraction is
  // skipped whole; since the rest is above zero, the trimming stops at a digit before it reaches
  // the dot.
  if (int64_t frac = (ns - secs).count(); frac > 0) {
    char f[32];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

}  // namespace

// Makes a cloud id fit for the log. At most 20 characters are kept, and a shorter id loses at
// least its last one: 10 characters keep 9, and a single character keeps none. An empty id stays
// empty, which shows that it was not set.
std::string maskCloudID(const std::string& cloud_id) {
  if (cloud_id.empty()) return cloud_id;
  const size_t keep = cloud_id.size() < 20 ? cloud_id.size() - 1 : 20;
  return cloud_id.substr(0, keep) + "***WITHHELD***";
}

// Builds an object key whose leading part is the UTC hour, for example
// 2024/03/05/07/tag/host/uuid.log.gz. The zero padding makes keys sort by time, and the fresh UUID
// keeps buffers uploaded in the same hour apart.
std::string ArchiveKey(std::chrono::system_clock::time_point now, const std::string& tag,
                       const std::string& host) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char hour[32];
  std::snprintf(hour, sizeof hour, "%04d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour);
  return Sprintf("%s/%s/%s/%s.log.gz", hour, tag, host, base::NewUUID());
}

// Only builds the object and its three queues. Nothing runs until start, so a pusher that is never
// started has no thread to end.
Pusher::Pusher(records::Features features, std::string tag, std::string config_id,
               std::string org_id, std::shared_ptr<types::AdminClient> admin, PusherOptions options)
    : tag_(std::move(tag)),
      host_(host::HostName()),
      config_id_(std::move(config_id)),
      org_id_(std::move(org_id)),
      features_(std::move(features)),
      admin_(std::move(admin)),
      options_(std::move(options)) {
  const std::string name(kPusherName);
  // Their stop drains nothing of its own: Stop drains the three on one budget first.
  const std::vector<integration::StreamerOption> no_drain = {
      integration::WithStopDrain(std::chrono::nanoseconds(0))};
  metric_streamer_ = integration::NewStreamer(name + "-Metric", kQueueCapacity, 1, no_drain);
  log_streamer_ = integration::NewStreamer(name + "-Log", kQueueCapacity, 1, no_drain);
  upload_streamer_ = integration::NewStreamer(name + "-Upload", kQueueCapacity, 1, no_drain);
}

// Covers an owner that did not call Stop. After an earlier Stop, TurnOff reports false and this
// does nothing.
Pusher::~Pusher() { (void)Stop(); }

// Returns a pusher in one of two states: running, or disabled for want of an organisation id. In
// the disabled one BatchPush, SaveAlert and SaveHealth return Ok without doing anything.
base::Result<std::shared_ptr<Pusher>> NewPusher(records::Features features, std::string tag,
                                                std::string config_id, std::string org_id,
                                                std::shared_ptr<types::AdminClient> admin,
                                                PusherOptions options) {
  auto p = std::make_shared<Pusher>(std::move(features), std::move(tag), std::move(config_id),
                                    std::move(org_id), std::move(admin), std::move(options));
  if (p->org_id_.empty()) {
    log::Warn("Org ID is empty so morvantis pusher will be disabled");
    return p;
  }
  // Runs in the caller's thread, so the stores are known before the first push. An error here
  // fails the construction, while a store that is merely not provisioned does not.
  if (auto st = p->discover(base::Background()); !st) return base::Fail(st.error());
  p->start();
  return p;
}

void Pusher::start() {
  // Set before the health callback is registered, since the callback reads it.
  started_at_ = std::chrono::system_clock::now();
  const std::string name(kPusherName);
  health::Registry& registry =
      options_.health != nullptr ? *options_.health : health::DefaultRegistry();
  // The callback captures `this`, so the registration has to be given up before the pusher is
  // destroyed; Stop does that with health_.Reset().
  health_ = registry.Hold(name, [this] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = Running();
    h->Metrics["component"] = std::string("pusher");
    h->Metrics["started_at"] = RFC3339Nano(started_at_);
    return h;
  });
  // The queues start before the pusher counts as running, so nothing pushed waits for the task.
  // A queue's start never fails.
  (void)metric_streamer_->Start();
  (void)log_streamer_->Start();
  (void)upload_streamer_->Start();
  running_.TurnOn();
  run_thread_ = base::NamedThread("mv-pusher", [this] { run(); });
}

// Copies the leases and settings under the lock. The copy also keeps its repositories from being
// stopped by a replacement until it is dropped.
Pusher::Stores Pusher::snapshot() const {
  std::shared_lock lock(settings_mu_);
  return stores_;
}

// Sorts a batch into three lists and queues each non-empty one as a single item. The result is Ok
// even when observations are left out for want of a store or feature. It may block on the limit
// for queued archive bytes.
base::Status Pusher::BatchPush(const records::Observations& batch) {
  if (!Running()) return base::Ok();
  // One snapshot decides for the whole batch which kinds are wanted. The handlers look the
  // repository up again, so an item can go to a newer store than the one seen here.
  const Stores s = snapshot();
  const bool metric_on = s.metric && features_.Contains(records::kDataSetMetric);
  const bool archive_on = s.upload && features_.Contains(records::kDataSetArchive);
  std::vector<core::DataPoint> metrics;
  std::vector<elastic::Log> logs;
  std::vector<std::shared_ptr<const std::string>> archives;
  size_t archive_bytes = 0;
  for (const auto& group : batch.Groups) {
    if (!group || !group->Attributes) continue;
    const records::ObservationAttributes& attrs = *group->Attributes;
    // The group's log type doubles as the feature name, so this is decided per group, unlike the
    // other two switches.
    const bool log_on = s.log && features_.Contains(attrs.LogType);
    // What every document or point of the group shares, made once per group.
    std::optional<elastic::Log> log_proto;
    std::optional<core::DataPoint> metric_proto;
    for (const auto& obs : group->Observations) {
      if (!obs) continue;
      // Each observation ends up in one list at most: the string value is tried first, then the
      // float, then the binary one. A value whose store is off falls through to the next test.
      if (obs->StringValue && log_on) {
        if (!log_proto) log_proto = logPrototype(attrs);
        if (auto doc = createLog(*obs, attrs, *log_proto)) logs.push_back(std::move(*doc));
        continue;
      }
      if (obs->FloatValue && metric_on) {
        if (!metric_proto) metric_proto = metricPrototype(attrs);
        metrics.push_back(createMetric(*obs, attrs, *metric_proto));
        continue;
      }
      if (obs->BinaryValue && archive_on) {
        archive_bytes += obs->BinaryValue->size();
        // Shares the buffer with the observation instead of copying it, so the bytes stay in
        // memory until the upload item is gone. This is why they are counted.
        archives.push_back(obs->BinaryValue);
      }
    }
  }
  if (!metrics.empty()) {
    metric_streamer_->Push(integration::Item{
        std::move(metrics),
        [this](const base::ContextPtr& ctx, std::any& d) { return postMetrics(ctx, d); }});
  }
  if (!logs.empty()) {
    // The lines' delivery tickets go with them: accepted once the search store took the lot.
    log_streamer_->Push(integration::Item{
        std::move(logs),
        [this](const base::ContextPtr& ctx, std::any& d) { return postLogs(ctx, d); },
        {},
        {},
        delivery::Carried()});
  }
  // Reserved before the push and released by the handler after the upload, whether it worked or
  // not, so bytes being uploaded still count against the limit.
  if (!archives.empty() && reserveUploadBytes(archive_bytes)) {
    upload_streamer_->Push(integration::Item{
        std::move(archives), [this, archive_bytes](const base::ContextPtr& ctx, std::any& d) {
          base::Status st = postArchives(ctx, d);
          releaseUploadBytes(archive_bytes);
          return st;
        }});
  }
  return base::Ok();
}

// Blocks until the bytes fit under the limit or Stop closes the uploads. With a limit of 100 and
// 80 in use, 30 more must wait, as 110 is too many. When nothing is in use any size is let in,
// since a batch above the limit would otherwise wait forever. False means the caller must drop the
// archives.
bool Pusher::reserveUploadBytes(size_t bytes) {
  std::unique_lock lock(upload_mu_);
  upload_cv_.wait(lock, [&] {
    return upload_closed_ || upload_bytes_ == 0 ||
           upload_bytes_ + bytes <= options_.max_queued_upload_bytes;
  });
  if (upload_closed_) return false;
  upload_bytes_ += bytes;
  return true;
}

void Pusher::releaseUploadBytes(size_t bytes) {
  {
    std::lock_guard lock(upload_mu_);
    // The minimum keeps the unsigned counter from wrapping below zero: releasing 50 from 30 leaves
    // 0.
    upload_bytes_ -= std::min(bytes, upload_bytes_);
  }
  // Wakes all waiters, since each needs a different amount and the one that now fits is not known.
  upload_cv_.notify_all();
}

// Fills the fields that depend on the group alone; createLog copies the result and adds what
// belongs to the single observation.
elastic::Log Pusher::logPrototype(const records::ObservationAttributes& attrs) const {
  elastic::Log doc;
  doc.OrgID = org_id_;
  doc.ConfID = config_id_;
  doc.Tag = tag_;
  doc.Host = host_;
  doc.SourceType = attrs.SourceType;
  doc.SourceName = attrs.SourceName;
  doc.StatType = attrs.StatType;
  doc.Name = attrs.Name;
  doc.Type = attrs.LogType;
  doc.Tags() = SourceTags(attrs);
  doc.LogicalSource = doc.Tags().ToHierarchyString(attrs.SourceType, attrs.SourceName);
  return doc;
}

// Completes one document according to the group's log type. Nothing comes back when a required tag
// is missing or unreadable, or when the type is none of the four handled here; BatchPush then
// skips that observation without an error.
std::optional<elastic::Log> Pusher::createLog(const records::Observation& obs,
                                              const records::ObservationAttributes& attrs,
                                              const elastic::Log& proto) const {
  elastic::Log doc = proto;
  // Observation times are in nanoseconds, as createMetric shows, and the document takes
  // milliseconds: 1700000000123456789 becomes 1700000000123.
  doc.Timestamp = obs.Timestamp / 1000000;
  doc.Message = *obs.StringValue;
  if (attrs.LogType == records::kDataSetLog) return doc;
  if (attrs.LogType == records::kDataSetMVAC) {
    const std::string* id = FindTag(obs.Tags, records::kTagCaptureID);
    if (id == nullptr) return std::nullopt;
    doc.MvacID = *id;
    return doc;
  }
  // For both cluster types the name is the pattern and replaces the group's name from the
  // prototype.
  if (attrs.LogType == records::kDataSetClusterSample) {
    doc.Name = attrs.LogPattern;
    return doc;
  }
  if (attrs.LogType == records::kDataSetClusterPattern) {
    const std::string* count = FindTag(obs.Tags, records::kTagPatternCount);
    double value = 0;
    // The count is required, while the sentiment score below may be absent and is then 0. A score
    // that is present but not a number discards the document.
    if (count == nullptr || !ParseDecimalFloat(*count, &value)) return std::nullopt;
    double score = 0;
    if (const std::string* s = FindTag(obs.Tags, "sentiment_score")) {
      if (!ParseDecimalFloat(*s, &score)) return std::nullopt;
    }
    doc.Value = value;
    doc.Score = score;
    doc.Name = attrs.LogPattern;
    doc.Message.clear();
    return doc;
  }
  return std::nullopt;
}

// The three source attributes are written after the custom tags are copied, so a custom tag called
// "source" cannot replace the real one.
core::DataPoint Pusher::metricPrototype(const records::ObservationAttributes& attrs) const {
  core::DataPoint p;
  p.Name = attrs.Name;
  p.Tag = tag_;
  p.Host = host_;
  p.ConfigID = config_id_;
  p.Attributes = attrs.CustomTags;
  p.Attributes["source"] = attrs.SourceName;
  p.Attributes["sourceType"] = attrs.SourceType;
  p.Attributes["statType"] = attrs.StatType;
  return p;
}

core::DataPoint Pusher::createMetric(const records::Observation& obs,
                                     const records::ObservationAttributes& attrs,
                                     const core::DataPoint& proto) const {
  core::DataPoint p = proto;
  p.Nanosec = obs.Timestamp;
  p.Val = *obs.FloatValue;
  // Without tags of its own the point is already complete, as the prototype holds the three source
  // attributes.
  if (obs.Tags.empty()) return p;
  // The observation's tags win over the custom ones; the source's own three win over both.
  for (const auto& [k, v] : obs.Tags) {
    // Only the build version tag is renamed on its way into the attributes; the other keys are
    // kept as they are.
    p.Attributes[k == records::kTagBuildVersion ? std::string("buildVersion") : k] = v;
  }
  p.Attributes["source"] = attrs.SourceName;
  p.Attributes["sourceType"] = attrs.SourceType;
  p.Attributes["statType"] = attrs.StatType;
  return p;
}

// Queue handler for metric items. It takes the lease and the bucket under one lock and writes
// outside it, so a slow store does not block discovery, and a replaced repository lives on until
// this write returns.
base::Status Pusher::postMetrics(const base::ContextPtr& ctx, std::any& data) {
  auto list = ItemList<core::DataPoint>(data, "postMetrics", "[]core.DataPoint");
  if (!list) return base::Fail(list.error());
  if ((*list)->empty()) return base::Ok();
  LeasePtr<MetricRepository> repo;
  std::string bucket;
  {
    std::shared_lock lock(settings_mu_);
    repo = stores_.metric;
    if (stores_.influx) bucket = stores_.influx->BucketName;
  }
  // Reached when the store was taken away after the item was queued, as Stop does when it empties
  // stores_.
  if (!repo) return base::Fail("morvantis pusher has no metric backend");
  return withStopCancel(ctx, [&](const base::ContextPtr& c) {
    // Every attempt passes the same vector, which stays in the item's data. The one lease is held
    // across all attempts, so a retry does not move to a repository discovered meanwhile.
    return retry::DoWithExpBackoffC(
        c, [&] { return (*repo)->Write(c, bucket, **list); }, options_.metric_retry_interval,
        options_.metric_retry_limit);
  });
}

base::Status Pusher::postLogs(const base::ContextPtr& ctx, std::any& data) {
  auto list = ItemList<elastic::Log>(data, "postLogs", "[]elastic.Log");
  if (!list) return base::Fail(list.error());
  if ((*list)->empty()) return base::Ok();
  LeasePtr<LogRepository> repo;
  {
    std::shared_lock lock(settings_mu_);
    repo = stores_.log;
  }
  if (!repo) return base::Fail("morvantis pusher has no log backend");
  return withStopCancel(ctx,
                        [&](const base::ContextPtr& c) { return (*repo)->WriteLogs(c, **list); });
}

// Uploads each buffer under a key of its own. A failed buffer does not keep the rest from being
// tried; the errors are gathered and returned together.
base::Status Pusher::postArchives(const base::ContextPtr& ctx, std::any& data) {
  auto list = ItemList<std::shared_ptr<const std::string>>(data, "postArchives", "[]*bytes.Buffer");
  if (!list) return base::Fail(list.error());
  if ((*list)->empty()) return base::Ok();
  LeasePtr<UploadRepository> repo;
  std::string bucket;
  {
    std::shared_lock lock(settings_mu_);
    repo = stores_.upload;
    if (stores_.upload_backend) bucket = stores_.upload_backend->BucketName;
  }
  if (!repo) return base::Fail("morvantis pusher has no archive backend");
  return withStopCancel(ctx, [&](const base::ContextPtr& c) {
    base::MultiError errs;
    for (const auto& buf : **list) {
      uploader::Input in;
      in.Key = ArchiveKey(std::chrono::system_clock::now(), tag_, host_);
      in.Bucket = bucket;
      in.Data = buf;
      in.Compressed = false;
      errs.Append((*repo)->Upload(c, in));
    }
    return errs.ErrorOrNil();
  });
}

// Runs a write under a child context that Stop can cancel. The cancel function is listed in
// inflight_ for as long as the write lasts.
base::Status Pusher::withStopCancel(
    const base::ContextPtr& ctx,
    const std::function<base::Status(const base::ContextPtr&)>& write) {
  auto [child, cancel] = base::WithCancel(ctx);
  uint64_t id = 0;
  {
    std::lock_guard lock(inflight_mu_);
    // Checked under the same lock that cancelInFlight uses to set the flag, so a write is either
    // listed in time to be cancelled or starts with a cancelled context. None slips between.
    if (inflight_cancelled_) {
      cancel();
    } else {
      id = ++next_inflight_;
      inflight_[id] = cancel;
    }
  }
  base::Status st = write(child);
  // Ids start at 1, so 0 means that the write was never listed. If cancelInFlight has already
  // taken the map, the erase finds nothing.
  if (id != 0) {
    std::lock_guard lock(inflight_mu_);
    inflight_.erase(id);
  }
  cancel();
  return st;
}

void Pusher::cancelInFlight() {
  std::map<uint64_t, base::CancelFunc> inflight;
  {
    std::lock_guard lock(inflight_mu_);
    inflight_cancelled_ = true;
    // Takes the whole map so that the cancel functions run without the lock, which the ending
    // writes need for their own erase.
    inflight.swap(inflight_);
  }
  for (auto& [id, cancel] : inflight) cancel();
}

// Gives a fresh copy of the archive settings, so later discoveries do not change what a caller
// holds. Null means that archiving is not possible at present: the pusher is not running or has no
// upload store.
std::shared_ptr<const records::ArchiveStoreConf> Pusher::GetArchiveStoreConf() const {
  if (!Running()) return nullptr;
  std::shared_lock lock(settings_mu_);
  if (!stores_.upload || !stores_.upload_backend) return nullptr;
  auto conf = std::make_shared<records::ArchiveStoreConf>();
  conf->Window = stores_.upload_backend->Window;
  conf->SizeByte = stores_.upload_backend->SizeByte;
  conf->Compression = stores_.upload_backend->Compression;
  conf->PathFlag = stores_.upload_backend->PathFlag;
  conf->PayloadFlag = stores_.upload_backend->PayloadFlag;
  return conf;
}

// Queues an alert as a document for the log store. Without the feature or a store it returns Ok
// and drops the alert; only an alert without MVAC is refused, and that check comes after the store
// check.
base::Status Pusher::SaveAlert(const records::AlertRecord& alert) {
  if (!Running() || !features_.Contains(records::kDataSetAlert)) return base::Ok();
  {
    std::shared_lock lock(settings_mu_);
    if (!stores_.log) return base::Ok();
  }
  if (alert.MVAC.empty()) return base::Fail("AlertRecord must have MVAC");
  elastic::Log doc;
  doc.Timestamp = alert.Timestamp;
  doc.Name = alert.MetricName;
  doc.StatType = alert.StatType;
  doc.MvacID = alert.MVAC;
  // The ids, host and tag come from the alert itself, not from this pusher's own values as in
  // logPrototype.
  doc.ConfID = alert.ConfigID;
  doc.Host = alert.Host;
  doc.OrgID = alert.OrgID;
  doc.SourceName = alert.SourceName;
  doc.SourceType = alert.SourceType;
  doc.Tag = alert.Tag;
  doc.Title = alert.Title;
  doc.Type = std::string(records::kDataSetAlert);
  doc.Tags() = alert.Tags();
  doc.LogicalSource = alert.Tags().ToHierarchyString(alert.SourceType, alert.SourceName);
  log::Debug("Saving alert with mvac %q", alert.MVAC);
  log_streamer_->Push(integration::Item{
      std::vector<elastic::Log>{std::move(doc)},
      [this](const base::ContextPtr& ctx, std::any& d) { return postLogs(ctx, d); }});
  return base::Ok();
}

// Writes in the caller's thread and returns the store's own status, unlike the queued kinds, whose
// write errors do not reach the caller. The lease copy keeps the repository alive if discovery
// replaces it meanwhile.
base::Status Pusher::SaveHealth(const records::HealthEntry& entry) {
  if (!Running() || !features_.Contains(records::kDataSetHealth)) return base::Ok();
  LeasePtr<HealthRepository> repo;
  {
    std::shared_lock lock(settings_mu_);
    repo = stores_.health;
  }
  if (!repo) return base::Ok();
  return (*repo)->WriteHealthEntry(base::Background(), entry);
}

// The order matters: end discovery, drain the queues, cancel what is still being written, then
// stop queues and repositories. Only the first call does the work; later ones return Ok at once.
base::Status Pusher::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  const std::string name(kPusherName);
  log::Debug("%s stopping", name);
  {
    std::lock_guard lock(run_mu_);
    stop_run_ = true;
  }
  run_cv_.notify_all();
  // Joined before stores_ is emptied further down; a discovery round still running could otherwise
  // put a new repository in after that, and nobody would stop it.
  if (run_thread_.joinable()) run_thread_.join();

  // What is queued gets a short while to go out (a reload's last metrics, the archive reporter's
  // last buffer); the rest is dropped and counted.
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_drain;
  auto left = [&] {
    // What remains of the one budget, never below zero. With 5 seconds in all and 3 spent on
    // metrics, logs get up to 2 and uploads what is then left.
    return std::max(std::chrono::nanoseconds(0), deadline - std::chrono::steady_clock::now());
  };
  metric_streamer_->Drain(left());
  log_streamer_->Drain(left());
  upload_streamer_->Drain(left());
  const size_t dropped_metrics = metric_streamer_->Len(), dropped_logs = log_streamer_->Len(),
               dropped_uploads = upload_streamer_->Len();
  if (dropped_metrics + dropped_logs + dropped_uploads > 0) {
    log::Warn("%s dropped %d metric, %d log and %d upload items still queued at stop", name,
              dropped_metrics, dropped_logs, dropped_uploads);
  }
  {
    std::lock_guard lock(upload_mu_);
    // Frees a BatchPush waiting in reserveUploadBytes. Items dropped from the queue never release
    // their bytes, so the counter alone might not let it go.
    upload_closed_ = true;
  }
  upload_cv_.notify_all();
  // The drain time is up: writes still in progress give up, so the stop stays bounded.
  cancelInFlight();

  Stores s;
  {
    std::unique_lock lock(settings_mu_);
    // From here on a handler finds no repository and fails its item, while `s` holds the leases
    // until they are stopped below.
    s = std::exchange(stores_, Stores{});
  }
  base::MultiError errs;
  // Each queue is stopped before the repository it feeds. StopNow returns the repository's error
  // and marks the lease as stopped, so its destructor does not stop it a second time.
  errs.Append(metric_streamer_->Stop());
  if (s.metric) errs.Append(s.metric->StopNow());
  errs.Append(log_streamer_->Stop());
  if (s.log) errs.Append(s.log->StopNow());
  if (s.health) errs.Append(s.health->StopNow());
  errs.Append(upload_streamer_->Stop());
  if (s.upload) errs.Append(s.upload->StopNow());
  health_.Reset();
  log::Debug("%s stopped", name);
  return errs.ErrorOrNil();
}

}  // namespace mv::morvantis
