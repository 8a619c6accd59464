/*
 * Runs one read task that follows a container's log and passes each record to the ingester. `read`
 * loops over `readStream`, which inspects the container, opens a logs request and feeds its body
 * to `stream_`; that calls back into `emit` on the same task. Stopping works through `stop_ctx_`:
 * cancelling it ends the request, the pauses and further ingesting, after which the task can be
 * joined. Errors met along the way are counted and feed the health status.
 */
#include "internal/input/docker/tailer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/bufioext/regex_split.h"
#include "pkg/log/log.h"

namespace mv::input::docker {

bufioext::SplitFunc GetSplitFunc(const std::string& pattern) {
  if (pattern.empty()) return PlainLines;
  auto split = bufioext::SplitLinesByRegexFunc(pattern);
  if (!split) {
    log::Warn("invalid line pattern %q, falling back to plain lines, err: %v", pattern,
              split.error());
    return PlainLines;
  }
  return std::move(*split);
}

// Members are initialized in the order the class declares them, and that order matters:
// `container_id_` is copied before `def` is moved into `def_`, and `src_name_` and the split
// function then read from `def_`. The larger of the two delays is the ceiling, so the pause cannot
// shrink when it grows.
Tailer::Tailer(records::SourceDef def, std::shared_ptr<dockerext::EngineClient> cli,
               std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({base::Sprintf("%s|%s", def.Name(), "tailer"), ing}),
      container_id_(def.ContainerID),
      cli_(std::move(cli)),
      ing_(std::move(ing)),
      def_(std::move(def)),
      src_name_(def_.Name()),
      error_count_(metrics::BuildCounter({"error", "count"}).Build()),
      last_ten_min_error_count_(
          metrics::BuildCounter({"error", "count"}).WithRate(metrics::kTenMinutes).Build()),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      reconnect_delay_(options.reconnect_delay),
      max_retry_delay_(std::max(options.max_retry_delay, options.reconnect_delay)),
      stop_ctx_(base::WithCancel(base::Background())),
      stream_(GetSplitFunc(def_.LinePattern),
              [this](std::string_view record, bool piece) { return emit(record, piece); }) {}

// The read task uses this object's members, so it has to end before they are destroyed.
Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  log::Info("Docker tailer started for %q\n", container_id_);
  reader_ = base::NamedThread("docker-read", [this] { read(); });
  return base::Ok();
}

void Tailer::EndProducer() { stop_ctx_.cancel(); }

// Needs `EndProducer` first: the read loop leaves only once the context is cancelled, and the join
// would otherwise not return.
void Tailer::EndTasks() { reader_.join(); }

void Tailer::Stopped() { log::Info("Docker tailer stopped for %q. \n", container_id_); }

std::shared_ptr<health::Health> Tailer::Health() const {
  // Read once so that the status and the reported metric agree. Exactly 5 recent errors are still
  // OK.
  const double recent = last_ten_min_error_count_->Get();
  auto h = HealthView(recent > kMaxRecentErrors ? health::kStatusNOK : health::kStatusOK);
  h->Metrics[error_count_->Label()] = error_count_->Get();
  h->Metrics[last_ten_min_error_count_->Label()] = recent;
  return h;
}

void Tailer::trackErr() {
  error_count_->Add(1);
  last_ten_min_error_count_->Add(1);
}

// With the default delays, failed requests in a row are followed by pauses of 1, 2, 4, 8, 16 and
// then 30 s. A stream that opened sets the pause back to 1 s, even if it broke later.
void Tailer::read() {
  const base::ContextPtr& ctx = stop_ctx_.ctx;
  base::SysTime since = clock_.Now();
  std::chrono::nanoseconds retry = reconnect_delay_;
  while (!ctx->Done()) {
    const bool opened = readStream(since);
    streams_ended_.fetch_add(1);
    if (ctx->Done()) return;
    // What the container writes from here on is asked for again, after a pause.
    since = clock_.Now();
    std::chrono::nanoseconds pause = reconnect_delay_;
    if (opened) {
      retry = reconnect_delay_;
    } else {
      pause = retry;
      retry = std::min(retry * 2, max_retry_delay_);
    }
    // Waits on the context as well as the clock, so stopping does not have to sit out a long
    // pause.
    base::Select sel;
    const int k_done = sel.Done(ctx);
    sel.After(pause, clock_);
    if (sel.Wait() == k_done) return;
  }
}

bool Tailer::readStream(base::SysTime since) {
  const base::ContextPtr& ctx = stop_ctx_.ctx;
  // Asked anew for every stream, because the terminal setting decides whether the body is framed.
  auto info = cli_->ContainerInspect(ctx, container_id_);
  if (!info) {
    if (ctx->Done()) return false;
    trackErr();
    log::Error("Failed to request logs of container %q err %v", container_id_, info.error());
    return false;
  }
  dockerext::LogsOptions opts;
  opts.since = dockerext::FormatSince(since);

  // A stream may have ended in the middle of a long record; with the flag left set, the first long
  // record of this one would go uncounted.
  reader_state_.in_long_record = false;
  stream_.Begin(info->tty);
  // Tells a refused request from a stream that broke after it had delivered bytes. Only the former
  // returns false and lengthens the pause.
  bool body_seen = false;
  const dockerext::BodyCallback on_body = [&](std::string_view chunk) {
    body_seen = true;
    return stream_.Feed(chunk);
  };
  base::Status st = cli_->ContainerLogs(ctx, container_id_, opts, on_body);
  // A stop is not a failure, so nothing is counted here. The unfinished record is left in the
  // scanner, as `emit` would refuse it anyway.
  if (ctx->Done()) {
    if (!st && !st.error().Is(base::kKindCanceled) && !st.error().Is(kKindStopped)) {
      log::Debug("Failure while closing thet reader for %q err %v", container_id_, st.error());
    }
    return true;
  }
  if (!st && !body_seen) {
    // The request itself failed: no engine, no such container, an error answer.
    trackErr();
    log::Error("Failed to request logs of container %q err %v", container_id_, st.error());
    return false;
  }
  st = stream_.End(std::move(st));
  // `End` may itself call `emit`, so a stop arriving just now shows up as an error and must not be
  // counted.
  if (!st && !ctx->Done()) {
    trackErr();
    log::Error("reading standard input err %v", st.error());
  }
  return true;
}

base::Status Tailer::emit(std::string_view record, bool piece) {
  if (stop_ctx_.ctx->Done()) return base::Fail(base::Error("stopped", std::string(kKindStopped)));
  // Counts at the first piece only: a record of 150000 bytes arrives as 65536, 65536 and 18928
  // bytes and gives one warning.
  if (piece && !reader_state_.in_long_record) {
    trackErr();
    log::Warn("record of container %q is over %d bytes, handing it on in pieces", container_id_,
              kMaxRecordSize);
  }
  reader_state_.in_long_record = piece;
  ilog::Message msg;
  msg.ID = src_name_;
  // The view is valid only during this call, so the message gets its own copy.
  msg.Data = ilog::MakeBytes(std::string(record));
  ing_->Ingest(std::move(msg));
  return base::Ok();
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  // Copied, not moved, because `options` is still passed on to the constructor below.
  std::shared_ptr<dockerext::EngineClient> cli = options.client;
  if (cli == nullptr) {
    auto shared = dockerext::Client();
    if (!shared) return base::Fail(shared.error());
    cli = std::move(*shared);
  }
  return std::make_unique<Tailer>(std::move(def), std::move(cli), std::move(ing), options);
}

}  // namespace mv::input::docker
