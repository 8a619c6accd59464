/*
 * Collects the process's own log lines, compresses them as JSON records and posts them to the
 * backend. A line goes from the logger's hook into a bounded queue, from there through one task
 * into the shared writer, and the cut streams go as jobs to a second task that makes the requests.
 * Settings travel the other way: the second task fetches them and the first installs them, so a
 * slow backend does not hold up the queue. The writer and its settings are guarded by mu_, the job
 * list by net_mu_ and the streams awaiting a post by post_mu_. Shutdown has to follow the order in
 * Stop.
 */
#include "internal/admin/selflog_uploader.h"

#include <utility>

#include "backend/core/records.h"
#include "base/duration.h"
#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "internal/output/sync_compress_writer.h"
#include "pkg/host/host.h"
#include "records/features.h"

#ifndef MV_BUILD_VERSION
// Used when the build does not define the macro itself.
#define MV_BUILD_VERSION "dev"
#endif

namespace mv::admin {

namespace {

// Set while a thread works for an uploader (its tasks, its first discovery, its stop and its
// flush hook): what such a thread logs is written but never recorded, so that the uploader's own
// lines (a failing post's among them) cannot feed its stream.
thread_local int own_depth = 0;

// A counter rather than a flag, so that scopes can nest: when an inner scope ends the depth goes
// from 2 to 1 and the thread's lines stay unrecorded until the outer one ends too.
struct OwnScope {
  OwnScope() { ++own_depth; }
  ~OwnScope() { --own_depth; }
  OwnScope(const OwnScope&) = delete;
  OwnScope& operator=(const OwnScope&) = delete;
};

// Set while a thread runs a flush that cuts the stream: such a thread never waits for room in
// the queue, since the task that makes room may be waiting for what this thread holds.
thread_local int flushing_depth = 0;

// Keeps blanks and empty parts: "hostA, hostB" gives "hostA" and " hostB", "a," gives "a" and "",
// and an empty string gives one empty part.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// The string is allocated once and not freed, so the reference stays valid even for code that runs
// during static destruction.
const std::string& BuildVersion() {
  static const std::string* version = new std::string(MV_BUILD_VERSION);
  return *version;
}

// The uploader keeps a reference to this clock, so the clock must outlive it.
SelfLogUploaderOption WithSelfLogClock(base::Clock& clock) {
  return [&clock](SelfLogUploaderSettings& s) { s.clock = &clock; };
}
// An empty name has the same effect as leaving the option out: the constructor falls back to the
// machine's host name.
SelfLogUploaderOption WithSelfLogHost(std::string host) {
  return [host = std::move(host)](SelfLogUploaderSettings& s) { s.host = host; };
}
SelfLogUploaderOption WithSelfLogBuildVersion(std::string version) {
  return [version = std::move(version)](SelfLogUploaderSettings& s) { s.build_version = version; };
}

// Held by reference like the clock, so the registry must outlive the uploader.
SelfLogUploaderOption WithSelfLogHealth(health::Registry& registry) {
  return [&registry](SelfLogUploaderSettings& s) { s.health = &registry; };
}

SelfLogUploader::SelfLogUploader(std::shared_ptr<types::AdminClient> client, std::string tag,
                                 std::string org_id, SelfLogUploaderSettings settings)
    : admin_cl_(std::move(client)),
      tag_(std::move(tag)),
      host_(settings.host.empty() ? host::HostName() : settings.host),
      org_id_(std::move(org_id)),
      build_version_(settings.build_version.empty() ? BuildVersion() : settings.build_version),
      clock_(*settings.clock),
      health_(*settings.health),
      err_count_(metrics::BuildCounter({"error", "count"}).Build()),
      success_count_(metrics::BuildCounter({"success", "count"}).Build()),
      log_count_(metrics::BuildCounter({"log", "count"}).Build()),
      dropped_streams_(metrics::BuildCounter({"dropped", "streams"}).Build()),
      current_size_(metrics::BuildGauge({"current_buffer_size"}).Build()) {
  // Cancelling this context ends Run, releases loggers waiting for room in the queue and gives up
  // a settings result nobody will take. It is built on clock_, as are the tickers and the post
  // timeouts, so a fake clock drives them all.
  auto made = base::WithCancel(base::Background(clock_));
  ctx_ = made.ctx;
  ctx_cancel_ = made.cancel;
  // The first window counts from construction; starting from a zero time would make it look long
  // past at the first check.
  last_upload_time_ = clock_.Now();
}

// Joins both threads if nobody has stopped the uploader yet; destroying a joinable std::thread
// would end the process. After an explicit Stop this does nothing.
SelfLogUploader::~SelfLogUploader() { (void)Stop(); }

std::shared_ptr<SelfLogUploader> NewSelfLogUploader(
    std::shared_ptr<types::AdminClient> client, std::string tag, std::string org_id,
    const std::vector<SelfLogUploaderOption>& options) {
  SelfLogUploaderSettings settings;
  // Applied in the order given, so a later option overrides an earlier one for the same setting.
  for (const auto& opt : options) opt(settings);
  std::shared_ptr<SelfLogUploader> u(
      new SelfLogUploader(std::move(client), std::move(tag), std::move(org_id), settings));
  // Start comes after the shared_ptr exists because the hooks it installs need a weak reference to
  // it, which the constructor could not provide.
  u->Start(u);
  return u;
}

void SelfLogUploader::Start(const std::weak_ptr<SelfLogUploader>& self) {
  // The flag has to be set before the first discovery, since Apply ignores its result while the
  // flag is false.
  if (is_running_.exchange(true)) return;
  // The hooks hold the uploader weakly: the logger outlives every instance. A thread working for
  // an uploader never takes a reference, so the last one is never dropped on the uploader's task.
  log::SetFlushSelfLogs([self] {
    if (own_depth > 0) return;
    if (auto u = self.lock()) u->FlushSelfLogs();
  });
  log::SetRecordSelfLog([self](const std::string& text, log::Level level) {
    if (own_depth > 0) return;
    if (auto u = self.lock()) u->RecordSelfLog(text, level);
  });
  // What the start itself logs is the uploader's own: written, never recorded.
  OwnScope own;
  // No task runs yet, so the result can be applied directly instead of going through found_.
  // Whether collection is on is therefore settled when the factory returns.
  if (BeginDiscovery()) {
    if (auto found = Discover()) Apply(*found);
  }
  // Armed here rather than on the task, so that the intervals count from the start.
  discover_ = std::make_unique<base::Ticker>(kSelfLogDiscoverInterval, clock_);
  check_ = std::make_unique<base::Ticker>(kSelfLogCheckInterval, clock_);
  // Run dereferences both tickers at once, so the threads start after they are made.
  task_ = std::thread([this] { Run(); });
  net_task_ = std::thread([this] { NetRun(); });
  // The callback holds a weak reference too: once the uploader is gone, the entry reports it as
  // not running instead of reaching into a dead object.
  health_.Register(kSelfLogUploaderName, [self]() -> std::shared_ptr<health::Health> {
    if (auto u = self.lock()) return u->Health();
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = false;
    h->Metrics["component"] = std::string(kSelfLogUploaderName);
    return h;
  });
  log::Debug("%s started", kSelfLogUploaderName);
}

// The time is taken here, on the logging thread, so waiting in the queue does not shift a record's
// timestamp. A line counts in sent_ once it is really queued.
void SelfLogUploader::RecordSelfLog(const std::string& text, log::Level level) {
  if (!enabled_.load(std::memory_order_acquire) || own_depth > 0) return;
  Line line{std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
                .count(),
            text, level};
  // Cut holds mu_ while this depth is raised, and Run needs mu_ before it can empty the queue, so
  // waiting here could deadlock. When the queue is full the line is lost and stays out of sent_,
  // so the flush hook does not wait for it.
  if (flushing_depth > 0) {
    if (incoming_.TrySend(std::move(line))) sent_.fetch_add(1);
    return;
  }
  // Waits for room, so a burst holds the loggers back rather than losing lines; gives up when
  // the uploader stops.
  if (incoming_.Send(ctx_, std::move(line))) sent_.fetch_add(1);
}

void SelfLogUploader::FlushSelfLogs() {
  OwnScope own;
  // The line that made the hook run (a fatal or panic line) is queued by now: it goes into the
  // stream first so that it is in this flush's post.
  const uint64_t target = sent_.load();
  // Raised before written_ is looked at. The task adds to written_ and then reads this counter, so
  // either it sees the waiter and notifies, or the waiter already sees the finished count.
  hook_waiting_.fetch_add(1);
  DrainIncoming();
  {
    // Lines the task already took off the queue are written by it in a moment; the bound only
    // keeps a wedged task from holding up the end of the process.
    std::unique_lock lock(seq_mu_);
    // With 5 lines sent, 2 of them in the task's hands and 3 drained above, this waits for the
    // task's 2. The test is >= because a line enters sent_ after it is queued, so written_ can
    // briefly be ahead.
    seq_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return written_.load() >= target; });
  }
  hook_waiting_.fetch_sub(1);
  std::vector<std::shared_ptr<const std::string>> streams = Cut(false);
  // Streams kept from earlier failed posts are retried only along with a fresh one, so with
  // nothing cut there is no request.
  if (streams.empty()) return;
  // The process is about to end: post here rather than hand the stream to the network task.
  std::lock_guard post(post_mu_);
  PostAll(std::move(streams));
}

// The uploader's task: it waits on cancellation, lines, both tickers and settings results, and
// handles one event at a time. A tick is thus handled after the batch in progress has been
// written, and the writer is not replaced in the middle of a batch.
void SelfLogUploader::Run() {
  base::SetCurrentThreadName(kSelfLogUploaderName);
  OwnScope own;
  base::Ticker& discover = *discover_;
  base::Ticker& check = *check_;
  std::optional<Line> line;
  std::vector<Line> more;
  std::optional<base::SysTime> discover_tick, check_tick;
  std::optional<Found> found;
  base::Select sel;
  const int kDone = sel.Done(ctx_);
  const int kLine = sel.Recv(incoming_, &line);
  const int kDiscover = sel.Recv(discover.C(), &discover_tick);
  const int kCheck = sel.Recv(check.C(), &check_tick);
  const int kFound = sel.Recv(found_, &found);
  while (true) {
    const int got = sel.Wait();
    if (got == kDone) break;
    if (got == kLine && line) {
      std::shared_ptr<types::ObservationsWriter> wr;
      size_t limit;
      {
        // The writer is copied out and mu_ released before Process runs, because Process ends in
        // KeepTrack, which locks mu_ itself.
        std::lock_guard lock(mu_);
        wr = wr_;
        limit = max_byte_limit_;
      }
      Process(*line, wr.get());
      // Take what else is queued in one go, under one lock: one wake-up serves a burst, and the
      // loggers waiting for room are let go together.
      more.clear();
      // The cap of 200 lines ends a batch even under a steady inflow, so the limit check below and
      // the other channels get their turn.
      incoming_.TryRecvMany(more, 2 * kSelfLogQueueSize);
      for (const Line& l : more) Process(l, wr.get());
      if (hook_waiting_.load() > 0) {
        std::lock_guard seq(seq_mu_);
        seq_cv_.notify_all();
      }
      // Flushing at the limit at once, not at the next check, keeps memory bounded at any rate.
      if (wr && enabled_.load(std::memory_order_acquire) && wr->Len() >= limit) Flush(true);
    } else if (got == kDiscover) {
      // Collection is off from here until a result comes back through found_. If the request fails
      // or the settings refuse, nothing comes back and it stays off until a later discovery
      // succeeds.
      if (BeginDiscovery()) Submit(Job{JobKind::kDiscover, nullptr});
    } else if (got == kFound && found) {
      Apply(*found);
    } else if (got == kCheck) {
      if (!enabled_.load(std::memory_order_acquire)) continue;
      size_t len = 0;
      std::chrono::nanoseconds since{0}, window{0};
      size_t limit = 0;
      {
        std::lock_guard lock(mu_);
        if (wr_) len = wr_->Len();
        // Windows are tested once a minute, so they round up to whole checks: 90 seconds counted
        // from one check are over at the second check after it, at 120 seconds. A window of 0
        // flushes at each check.
        since = clock_.Now() - last_upload_time_;
        window = flush_interval_;
        limit = max_byte_limit_;
      }
      current_size_->Set(static_cast<double>(len));
      if (log::TraceOn()) {
        log::Trace(
            "%s checking agent self logs threshold, currentByteSize: %d and %.2f seconds since "
            "last "
            "upload time.",
            kSelfLogUploaderName, len, std::chrono::duration<double>(since).count());
      }
      if (len >= limit || since >= window) Flush(true);
    }
  }
  check.Stop();
  discover.Stop();
}

// The network task. It ignores ctx_ and leaves only on a kQuit job, so posts queued ahead of the
// quit are still made after cancellation.
void SelfLogUploader::NetRun() {
  base::SetCurrentThreadName("SelfLogUploader-Net");
  OwnScope own;
  while (true) {
    Job job;
    {
      std::unique_lock lock(net_mu_);
      net_cv_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    switch (job.kind) {
      case JobKind::kQuit:
        return;
      case JobKind::kPost: {
        // Guards pending_ as well as the request, since the flush hook may call PostAll from
        // another thread.
        std::lock_guard post(post_mu_);
        std::vector<std::shared_ptr<const std::string>> fresh;
        if (job.data) fresh.push_back(std::move(job.data));
        PostAll(std::move(fresh));
        break;
      }
      case JobKind::kDiscover:
        // Gives up once the context is cancelled, as Run no longer receives then.
        if (auto found = Discover()) (void)found_.Send(ctx_, *found);
        break;
    }
  }
}

void SelfLogUploader::Submit(Job job) {
  int dropped = 0;
  {
    std::lock_guard lock(net_mu_);
    if (job.kind == JobKind::kPost) {
      // A post that hangs must not let cut streams pile up behind it.
      size_t posts = 0;
      for (const auto& j : jobs_) posts += j.kind == JobKind::kPost ? 1 : 0;
      // With 4 posts waiting, the oldest is erased and the new one makes 4 again. Discovery and
      // quit jobs are skipped over, so they are neither counted nor dropped.
      for (auto it = jobs_.begin(); posts >= kSelfLogMaxPendingStreams && it != jobs_.end();) {
        if (it->kind != JobKind::kPost) {
          ++it;
          continue;
        }
        it = jobs_.erase(it);
        --posts;
        ++dropped;
      }
    }
    jobs_.push_back(std::move(job));
  }
  net_cv_.notify_one();
  // Done after net_mu_ is released, so that lock is not held while KeepTrack takes mu_.
  for (int i = 0; i < dropped; ++i) {
    dropped_streams_->Add(1);
    KeepTrack(base::Fail("self-log stream dropped: too many streams waiting to be posted"));
  }
}

void SelfLogUploader::Process(const Line& line, types::ObservationsWriter* wr) {
  // Counting in a destructor covers every way out, including a missing writer and a failed write.
  // A line left uncounted would make the flush hook wait out its full two seconds.
  struct Count {
    std::atomic<uint64_t>& n;
    ~Count() { n.fetch_add(1); }
  } count{written_};
  log_count_->Add(1);
  if (wr == nullptr) return;
  records::ArchiveLogPayload rec;
  rec.Timestamp = line.timestamp_ms;
  rec.Tag = tag_;
  rec.Host = host_;
  rec.Raw = line.text;
  const auto& names = log::LevelNames();
  // Panic lines arrive as fatal; the nameless level reads as fatal all the same.
  auto it = names.find(line.level == log::kPanicLevel ? log::kFatalLevel : line.level);
  // A level missing from the table is reported as "debug" rather than costing the line.
  rec.Level = it != names.end() ? it->second : "debug";
  rec.AgentBuildVersion = build_version_;
  auto written = wr->Write(records::ToJSON(rec));
  // One outcome per line: the success count is the number of lines written, not of posts.
  KeepTrack(written ? base::Ok() : base::Status(std::unexpected(written.error())));
}

// Runs on the thread of the flush hook or of Stop. As in Run, mu_ is released before Process.
void SelfLogUploader::DrainIncoming() {
  std::shared_ptr<types::ObservationsWriter> wr;
  {
    std::lock_guard lock(mu_);
    wr = wr_;
  }
  while (auto line = incoming_.TryRecv()) Process(*line, wr.get());
}

// Locks mu_, so callers must not hold it. A success leaves last_err_ in place, and health goes on
// showing the most recent error.
void SelfLogUploader::KeepTrack(const base::Status& st) {
  std::lock_guard lock(mu_);
  if (!st) {
    err_count_->Add(1);
    last_err_ = st.error();
  } else {
    success_count_->Add(1);
  }
}

// Empties the writer and returns its non-empty streams. With force false it does nothing while
// collection is off; Stop has to pass true because it turns collection off first.
std::vector<std::shared_ptr<const std::string>> SelfLogUploader::Cut(bool force) {
  // Lowered by hand on each return path, so a new early return must lower it too, or this thread
  // would stop waiting for room in the queue for good.
  ++flushing_depth;
  std::vector<std::shared_ptr<const std::string>> streams;
  {
    std::lock_guard lock(mu_);
    if (!wr_ || (!force && !enabled_.load(std::memory_order_acquire))) {
      --flushing_depth;
      return streams;
    }
    current_size_->Set(0);
    log::Trace("%s flushing the self log buffer", kSelfLogUploaderName);
    auto obs = wr_->GetDataAsObservationsAndReset();
    if (!obs) {
      // Recorded directly because mu_ is held here and KeepTrack would lock it again.
      // last_upload_time_ is left alone, so a window that had passed is still passed at the next
      // check.
      err_count_->Add(1);
      last_err_ = obs.error();
      --flushing_depth;
      return streams;
    }
    for (const auto& group : obs->Groups) {
      if (!group) continue;
      for (const auto& o : group->Observations) {
        if (!o || !o->BinaryValue) continue;
        if (o->BinaryValue->empty()) {
          log::Trace("%s found binary observation with zero length. skipping posting",
                     kSelfLogUploaderName);
          continue;
        }
        streams.push_back(o->BinaryValue);
      }
    }
    // Marks the time of the cut, not of a successful post: the next window runs from here whatever
    // the backend answers.
    last_upload_time_ = clock_.Now();
  }
  --flushing_depth;
  return streams;
}

void SelfLogUploader::Flush(bool force) {
  for (auto& s : Cut(force)) Submit(Job{JobKind::kPost, std::move(s)});
}

// Offers the waiting streams oldest first, the fresh ones last, each once per call.
void SelfLogUploader::PostAll(std::vector<std::shared_ptr<const std::string>> fresh) {
  for (auto& f : fresh) pending_.push_back(Pending{std::move(f), 0});
  // Fresh streams count towards the cap: with 5 entries the oldest is dropped before anything is
  // posted.
  while (pending_.size() > kSelfLogMaxPendingStreams) {
    pending_.pop_front();
    dropped_streams_->Add(1);
    KeepTrack(base::Fail("self-log stream dropped: too many streams waiting to be posted"));
  }
  // Failures are gathered apart from pending_; putting them back there would retry them at once in
  // this same loop.
  std::deque<Pending> kept;
  while (!pending_.empty()) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    log::Trace("%s posting self logs of size %d", kSelfLogUploaderName, p.data->size());
    core::LogIngestRequest req{host_, tag_, *p.data};
    // Built on a fresh background context, not on ctx_: Stop cancels ctx_ before the last streams
    // are posted, and those posts would fail at once.
    auto post_ctx = base::WithTimeout(base::Background(clock_), kSelfLogPostTimeout);
    base::Status st = admin_cl_->PostSelfLogs(post_ctx.ctx, req);
    post_ctx.cancel();
    if (st) continue;
    KeepTrack(st);
    // A stream enters with 0 tries, is kept at 1 and 2, and is dropped when the third failure
    // makes it 3.
    if (++p.tries >= kSelfLogPostTries) {
      dropped_streams_->Add(1);
      continue;
    }
    kept.push_back(std::move(p));
  }
  pending_ = std::move(kept);
}

bool SelfLogUploader::BeginDiscovery() {
  log::Trace("%s is discovering", kSelfLogUploaderName);
  // Must come before collection is turned off, since an unforced cut returns nothing once enabled_
  // is false.
  Flush(false);
  enabled_.store(false, std::memory_order_release);
  if (org_id_.empty()) {
    log::Trace("%s - orgID is empty so self log upload will be kept disabled",
               kSelfLogUploaderName);
    return false;
  }
  return true;
}

// Reads only the client, the context and constants, so it can run on the starting thread or on the
// network task. An empty result means collection stays off, as BeginDiscovery left it.
std::optional<SelfLogUploader::Found> SelfLogUploader::Discover() {
  auto got = admin_cl_->GetAgentLogConfiguration(ctx_);
  if (!got) {
    log::Trace("%s - GetAgentLogConfiguration returned: %v", kSelfLogUploaderName, got.error());
    return std::nullopt;
  }
  if (!*got) {
    log::Trace("%s - agent self log is not provisioned for this org", kSelfLogUploaderName);
    return std::nullopt;
  }
  core::AgentLogIngestResourcePayload conf;
  if (auto st = core::FromJSON((*got)->Payload, conf); !st) {
    log::Trace("%s - failed to parse self-log config payload. err: %v", kSelfLogUploaderName,
               st.error());
    return std::nullopt;
  }
  if (!conf.Enabled) {
    log::Trace("%s - agent log upload for this org is disabled", kSelfLogUploaderName);
    return std::nullopt;
  }
  // An empty list admits any host; otherwise one part must equal host_ exactly, blanks included.
  if (!conf.AllowHosts.empty()) {
    bool allowed = false;
    for (const auto& h : SplitComma(conf.AllowHosts)) allowed = allowed || h == host_;
    if (!allowed) {
      log::Trace("%s - This agent (host = %s) is not allowed to send self logs",
                 kSelfLogUploaderName, host_);
      return std::nullopt;
    }
  }
  Found found;
  found.window = conf.Window;
  // Tested for > 0 before the cast, so 0 takes the default and a negative size does so too instead
  // of turning into a huge limit.
  found.limit = conf.SizeByte > 0 ? static_cast<size_t>(conf.SizeByte) : kDefaultSelfLogByteLimit;
  return found;
}

void SelfLogUploader::Apply(const Found& found) {
  // A result that arrives after Stop has cleared the flag is ignored and does not turn collection
  // back on.
  if (!is_running_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mu_);
    flush_interval_ = found.window;
    max_byte_limit_ = found.limit;
    if (wr_) wr_->Reset();
    wr_ = output::NewSyncCompressBinaryWriter(
        max_byte_limit_, std::make_shared<const records::ObservationAttributes>());
    // Set last, once the writer is in place, so that a thread that sees collection on has a writer
    // behind it.
    enabled_.store(true, std::memory_order_release);
  }
  log::Trace(
      "%s finished discovering and (re)enabled self-log ingesting. flushInterval: %v, "
      "maxByteLimit: %v",
      kSelfLogUploaderName, base::FormatDuration(found.window), found.limit);
}

// The error, the upload time and the counters are read under mu_, which KeepTrack also holds while
// it changes its counts, so an error and its count appear together.
std::shared_ptr<health::Health> SelfLogUploader::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  std::lock_guard lock(mu_);
  h->Metrics["running"] = is_running_.load(std::memory_order_acquire);
  h->Metrics["component"] = std::string(kSelfLogUploaderName);
  h->Metrics["last_error"] = last_err_ ? last_err_->String() : std::string("<nil>");
  h->Metrics["last_upload_time"] = base::FormatTimeUTC(last_upload_time_);
  h->Metrics["enabled"] = enabled_.load(std::memory_order_acquire);
  for (const auto& c : {err_count_, success_count_, log_count_, dropped_streams_}) {
    h->Metrics[c->Label()] = c->Get();
  }
  h->Metrics[current_size_->Label()] = current_size_->Get();
  return h;
}

// Turns collection off and cancels first, which frees blocked loggers and ends Run. Once that task
// is joined, this thread drains the queue and cuts the last stream.
base::Status SelfLogUploader::Stop() {
  if (!is_running_.exchange(false)) return base::Ok();
  OwnScope own;
  enabled_.store(false, std::memory_order_release);
  ctx_cancel_();
  if (task_.joinable()) task_.join();
  log::Trace("%s draining incoming logs before stopping", kSelfLogUploaderName);
  DrainIncoming();
  Flush(true);
  // Jobs are taken in order, so the quit queued behind the last posts lets them finish.
  Submit(Job{JobKind::kQuit, nullptr});
  if (net_task_.joinable()) net_task_.join();
  // The client is stopped after the network task is joined, because the last posts still use it.
  base::Status st = admin_cl_->Stop();
  log::SetFlushSelfLogs(log::NoOpFlushSelfLogs);
  log::SetRecordSelfLog(log::NoOpRecordSelfLog);
  log::Debug("%s stopped", kSelfLogUploaderName);
  return st;
}

// The flag is swapped before the client is looked at, so repeated or concurrent calls reach the
// client at most once; a null client is accepted.
base::Status AdminClientStopper::Stop() {
  if (!stopped_.exchange(true) && client_) return client_->Stop();
  return base::Ok();
}

}  // namespace mv::admin
