/*
 * Renders each log as one JSON object, writes it to the archive writer and keeps score of the
 * outcome. `Process` stamps the time, has `AppendRecord` fill the reused `scratch_`, and passes
 * the write's status to `KeepTrack`, which updates the counters and the last error that
 * `HealthView` reads. `Start` and `Stop` only publish and withdraw that health view: `Process`
 * does not look at the running flag.
 */
#include "internal/logprocessors/archive_recorder.h"

#include <utility>

#include "base/json.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

namespace {

// Without a rate the counter is a plain running total. Null `timers` leaves the builder's default
// timer service in place.
metrics::CounterBuilder Counter(const char* what, metrics::RateType rate,
                                base::TimerService* timers) {
  metrics::CounterBuilder b = metrics::BuildCounter({what, "count"});
  if (rate != metrics::kNoRate) b.WithRate(rate);
  if (timers != nullptr) b.WithTimerService(*timers);
  return b;
}

// `first` is shared by the calls for one object. An empty value returns before touching it, so a
// skipped key leaves no stray comma: an empty tag followed by host "h" gives {"host":"h"}.
void AppendField(std::string* out, bool& first, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!first) out->push_back(',');
  first = false;
  base::AppendJsonString(out, key);
  out->push_back(':');
  base::AppendJsonString(out, value);
}

}  // namespace

// A clock passed in the options is kept by reference and must outlive the recorder.
ArchiveRecorder::ArchiveRecorder(const records::SourceDef& source,
                                 std::shared_ptr<types::ObservationsWriter> wr, Options options)
    : name_(source.Name() + "-archive-recorder"),
      wr_(std::move(wr)),
      source_(source),
      src_name_(source.ShortName()),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      err_count_(Counter("error", metrics::kNoRate, options.timers).Build()),
      success_count_(Counter("success", metrics::kNoRate, options.timers).Build()),
      recent_err_count_(Counter("error", metrics::kOneMinute, options.timers).Build()),
      recent_success_count_(Counter("success", metrics::kOneMinute, options.timers).Build()) {}

// Covers a recorder destroyed without `Stop`, whose registered health function would still point
// at this object.
ArchiveRecorder::~ArchiveRecorder() { health_.Reset(); }

// Appends without clearing `out`. The timestamp bypasses `AppendField` because it is a bare
// number, so it must clear `first` itself. With time 1700, tag "t", raw "a" and the rest empty the
// result is {"timestamp":1700,"tag":"t","raw":"a"}.
void ArchiveRecorder::AppendRecord(std::string* out, std::string_view raw, int64_t unix_ms) const {
  out->push_back('{');
  bool first = true;
  if (unix_ms != 0) {
    base::AppendJsonString(out, "timestamp");
    out->push_back(':');
    out->append(std::to_string(unix_ms));
    first = false;
  }
  AppendField(out, first, "tag", source_.Tag);
  AppendField(out, first, "host", source_.Host);
  AppendField(out, first, "source_type", source_.Type);
  AppendField(out, first, "source_name", src_name_);
  AppendField(out, first, "raw", raw);
  out->push_back('}');
}

ptypes::LogProcessResult ArchiveRecorder::Process(const ilog::LogPtr& log) {
  // This is the time of processing, not one taken from the log; fractions of a millisecond are cut
  // off.
  int64_t unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  scratch_.clear();
  AppendRecord(&scratch_, log->Raw(), unix_ms);
  base::Status st;
  // A missing writer takes the same path as a failed write, so it shows in the counters and the
  // health view for every log.
  if (wr_ == nullptr) {
    st = base::Fail("archive writer is not set");
  } else if (auto n = wr_->Write(scratch_); !n) {
    st = base::Fail(n.error());
  }
  KeepTrack(st);
  if (!st) return ptypes::ErrorResult(st.error());
  return ptypes::ContinueResult;
}

// A success does not clear `last_err_`, so the health view can show an old error beside an OK
// status. Only the error needs the lock, as the counters are thread-safe.
void ArchiveRecorder::KeepTrack(const base::Status& st) {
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

base::Status ArchiveRecorder::Start(ptypes::LogPipeHead& head) {
  // Only the call that switches the flag on registers the health function; a repeated `Start`
  // returns OK and changes nothing.
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status ArchiveRecorder::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

std::shared_ptr<health::Health> ArchiveRecorder::HealthView() const {
  auto h = std::make_shared<health::Health>();
  std::lock_guard lock(err_mu_);
  double recent_err = recent_err_count_->Get();
  double recent_ok = recent_success_count_->Get();
  // With no records in the last minute the share is 0, which avoids dividing zero by zero and
  // reads as OK. The limit itself still passes: 1 failure with 9 successes is 0.1 and OK, 2 with 8
  // is 0.2 and NOK.
  double share = recent_err + recent_ok == 0 ? 0 : recent_err / (recent_err + recent_ok);
  h->Status = std::string(share > kMaxRecentErrorShare ? health::kStatusNOK : health::kStatusOK);
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = std::string("archive_recorder");
  h->Metrics["last_error"] = last_err_ ? last_err_->message() : std::string("<nil>");
  // Labels serve as the keys, so two counters with the same label would overwrite each other here.
  for (const auto& c : {err_count_, success_count_, recent_err_count_, recent_success_count_}) {
    h->Metrics[c->Label()] = c->Get();
  }
  return h;
}

std::shared_ptr<ArchiveRecorder> NewArchiveRecorder(const records::SourceDef& source,
                                                    std::shared_ptr<types::ObservationsWriter> wr,
                                                    ArchiveRecorder::Options options) {
  return std::make_shared<ArchiveRecorder>(source, std::move(wr), options);
}

}  // namespace mv::logprocessors
