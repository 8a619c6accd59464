/*
 * Ships the archive buffer of an observations writer to a pusher, by size, by age or after an
 * alert. The constructor applies the options and derives the check period; `Start` then runs
 * `Check` periodically, which calls `Flush` when a threshold is met and hands the outcome to
 * `Record` for the counters and the health report. `Stop` ends the checks before it flushes a last
 * time, because the kept batch has no lock of its own. The upload time and last error are shared
 * with `Health` under `err_mu_`.
 */
#include "internal/output/archive_reporter.h"

#include <utility>

#include "base/duration.h"
#include "base/size.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "records/enums.h"

namespace mv::output {

namespace {

// Below this the check period (window / 100) would not be positive.
constexpr std::chrono::nanoseconds kMinWindow{100};
// The share must be above this to count as unhealthy: 1 failed flush in 10 is still OK, 2 in 10
// are not.
constexpr double kMaxRecentErrorShare = 0.1;

}  // namespace

// Only the address is kept, so the clock must outlive the reporter.
ArchiveReporterOption WithArchiveReporterClock(base::Clock& clock) {
  return [&clock](ArchiveReporter& r) { r.clock_ = &clock; };
}

ArchiveReporterOption WithArchiveReporterTimerService(base::TimerService& timers) {
  return [&timers](ArchiveReporter& r) { r.timers_ = &timers; };
}

ArchiveReporterOption WithArchiveReporterHealth(health::Registry& registry) {
  return [&registry](ArchiveReporter& r) { r.health_registry_ = &registry; };
}

ArchiveReporterOption WithArchiveStoreConf(std::shared_ptr<const records::ArchiveStoreConf> conf) {
  return [conf = std::move(conf)](ArchiveReporter& r) { r.conf_ = conf; };
}

ArchiveReporter::ArchiveReporter(std::shared_ptr<types::Pusher> pusher,
                                 std::shared_ptr<types::ObservationsWriter> writer,
                                 const std::vector<ArchiveReporterOption>& options)
    : pusher_(std::move(pusher)), wr_(std::move(writer)), clock_(&base::RealClock()) {
  // The options must run first, since the settings, the counters and the first upload time below
  // depend on what they set.
  for (const auto& option : options) option(*this);

  std::shared_ptr<const records::ArchiveStoreConf> conf;
  if (conf_) conf = *conf_;
  if (conf != nullptr) {
    if (auto window = base::ParseDuration(conf->Window); window && *window >= kMinWindow) {
      flush_interval_ = *window;
    }
    if (auto size = base::ParseSize(conf->SizeByte)) max_byte_limit_ = *size;
  }
  // Integer division: 10 minutes give 6 s, 100 ns give 1 ns, and anything shorter would give 0.
  check_interval_ = flush_interval_ / 100;

  auto build = [this](const char* what, bool rate) {
    metrics::CounterBuilder b = metrics::BuildCounter({what, "count"});
    if (rate) b.WithRate(metrics::kOneMinute);
    if (timers_ != nullptr) b.WithTimerService(*timers_);
    return b.Build();
  };
  err_count_ = build("error", false);
  success_count_ = build("success", false);
  recent_err_count_ = build("error", true);
  recent_success_count_ = build("success", true);
  // The first window is counted from construction, as nothing has been uploaded yet.
  last_upload_time_ = clock_->Now();
}

ArchiveReporter::~ArchiveReporter() { (void)Stop(); }

base::Status ArchiveReporter::Start() {
  std::lock_guard life(life_mu_);
  if (!running_.TurnOn()) return base::Ok();
  health_ = health_registry_->Hold(Name(), [this] { return Health(); });
  log::Debug("%s started", Name());
  checks_.Start(check_interval_, *clock_, timers_, [this] { Check(); });
  return base::Ok();
}

base::Status ArchiveReporter::Stop() {
  std::lock_guard life(life_mu_);
  // A reporter that is not running returns here, so a repeated stop neither pushes nor counts a
  // second time.
  if (!running_.TurnOff()) return base::Ok();
  checks_.Stop();
  base::Status st = Flush();
  Record(st);
  if (!st) log::Warn("Failed to flush last remaining archive before stop %v", st.error());
  health_.Reset();
  log::Debug("%s stopped", Name());
  return st;
}

void ArchiveReporter::ProcessEvent(const types::EventData& event) {
  if (event.Type != records::kEventAlertTriggered) return;
  log::Trace(
      "ArchiveReporter got an alert-triggered event so it will flush its internal buffer in next "
      "check");
  alert_triggered_.store(true);
}

void ArchiveReporter::Check() {
  base::SysTime last;
  {
    std::lock_guard lock(err_mu_);
    last = last_upload_time_;
  }
  const std::chrono::nanoseconds since = clock_->Now() - last;
  const size_t size = wr_->Len();
  // Reading and clearing in one step means an event that arrives later is kept for the next check.
  // Several events before one check lead to a single flush.
  const bool alert = alert_triggered_.exchange(false);
  if (log::TraceOn()) {
    log::Trace(
        "Checking archive threshold, current buffer size %d bytes and %.2f seconds since last "
        "upload time. alertTriggered: %v",
        size, std::chrono::duration<double>(since).count(), alert);
  }
  // Reaching a limit exactly is enough to flush. A kept batch forces a retry at each check,
  // whatever the size and age of the buffer.
  if (size < max_byte_limit_ && since < flush_interval_ && !alert && !pending_) return;
  base::Status st = Flush();
  if (!st) log::Warn("Failed to flush archive %v", st.error());
  Record(st);
}

base::Status ArchiveReporter::Flush() {
  log::Trace("Flushing the buffer for archiving");
  // A batch that failed before goes first, so the archive keeps its order; while it keeps failing
  // the writer collects on rather than a second batch piling up here.
  if (pending_) {
    if (base::Status st = pusher_->BatchPush(*pending_); !st) return st;
    pending_.reset();
  }
  // The buffer is cut even when it is empty, so a passed window or a stop ships a batch without
  // lines too.
  base::Result<records::Observations> batch = wr_->GetDataAsObservationsAndReset();
  if (!batch) return std::unexpected(batch.error());
  if (base::Status st = pusher_->BatchPush(*batch); !st) {
    // Moved only after the failed push, which still needed it. `pending_` is empty at this point,
    // so no older batch is overwritten.
    pending_ = std::move(*batch);
    return st;
  }
  // Reached only when each push of this flush succeeded; after a failure the old time stays and
  // the window does not start anew.
  std::lock_guard lock(err_mu_);
  last_upload_time_ = clock_->Now();
  return base::Ok();
}

// Counts flushes, not batches: a flush that pushes the kept batch and a new one adds one success.
// The last error is not cleared by a later success.
void ArchiveReporter::Record(const base::Status& st) {
  if (st) {
    success_count_->Add(1);
    recent_success_count_->Add(1);
    return;
  }
  err_count_->Add(1);
  recent_err_count_->Add(1);
  std::lock_guard lock(err_mu_);
  last_err_ = st.error();
}

// Takes `err_mu_` but not `life_mu_`, which `Start` and `Stop` hold while they register and
// withdraw this function.
std::shared_ptr<health::Health> ArchiveReporter::Health() const {
  auto h = std::make_shared<health::Health>();
  const double recent_err = recent_err_count_->Get();
  const double recent_total = recent_err + recent_success_count_->Get();
  // Without recent flushes the share is 0, which avoids 0/0 and reports OK.
  const double share = recent_total > 0 ? recent_err / recent_total : 0;
  h->Status = std::string(share > kMaxRecentErrorShare ? health::kStatusNOK : health::kStatusOK);
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = std::string("archive_reporter");
  h->Metrics["buffer_byte_size"] = static_cast<double>(wr_->Len());
  {
    std::lock_guard lock(err_mu_);
    h->Metrics["last_error"] = last_err_ ? base::Sprintf("%v", *last_err_) : std::string("<nil>");
    h->Metrics["last_upload_time"] = base::Sprintf("%v", last_upload_time_);
  }
  for (const auto& c : {err_count_, success_count_, recent_err_count_, recent_success_count_}) {
    h->Metrics[c->Label()] = c->Get();
  }
  return h;
}

std::shared_ptr<ArchiveReporter> NewArchiveReporter(
    std::shared_ptr<types::Pusher> pusher, std::shared_ptr<types::ObservationsWriter> writer,
    const std::vector<ArchiveReporterOption>& options) {
  return std::make_shared<ArchiveReporter>(std::move(pusher), std::move(writer), options);
}

}  // namespace mv::output
