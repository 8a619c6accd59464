/*
 * Turns logs into histogram samples: a 1 per log, a number read from a field, or either of these
 * kept apart by the value of a dimension field. Each `Process` lets the log go on, whatever was
 * recorded. Samples go straight to a histogram or, while `in_batch_` is set, wait until `EndBatch`
 * hands them over together. The single-histogram generators build theirs up front from cached
 * layouts; the dimension ones build a histogram when a value first appears, up to a limit. A
 * running flag guards `Start` and `Stop`, and `Stop` withdraws health before it stops the
 * histograms.
 */
#include "internal/logprocessors/generators.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "internal/logprocessors/last_interval.h"
#include "internal/logprocessors/layout_cache.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::logprocessors {

namespace {

// Only `a` is folded, so `b` must be given in lower case: ("INF", "inf") is equal, ("inf", "INF")
// is not. Folding covers ASCII letters alone and does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A value from_chars called out of range: overflow is refused, underflow reads as the nearest
// representable value (0 or a subnormal), as the configuration's number reading does.
std::optional<double> OutOfRange(std::string_view text) {
  // strtod needs a terminated string, which a view does not promise. The text still has its sign,
  // so the result is already signed and callers must not apply the sign again. "1e400" becomes
  // infinite and is refused; "1e-400" comes back as 0.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isinf(v)) return std::nullopt;
  return v;
}

// Applies the options in list order to a default set, so a later option overrides an earlier one.
// It lets a generator read a setting that is otherwise just passed on to its histograms.
metrics::HistogramOptions Resolve(const HistogramOptionList& opts) {
  metrics::HistogramOptions o;
  for (const auto& opt : opts) opt(o);
  return o;
}

// The settings a generator's histogram is laid out by (see GeneratorLayerDefs).
struct GeneratorSettings {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds retention;
  std::vector<metrics::StatType> enabled_stats;
  records::AnomalySettings anomaly;
  bool occurrence;
  // This is the cache key in `BuildOrLog`. The defaulted comparison takes in each field, so a
  // setting added here separates layouts without further work; one that the layers depend on but
  // that is kept elsewhere would let unlike generators share a layout.
  friend bool operator==(const GeneratorSettings&, const GeneratorSettings&) = default;
};

std::unique_ptr<metrics::Histogram> BuildOrLog(const std::string& histogram_name,
                                               const GeneratorSettings& settings,
                                               std::shared_ptr<metrics::StatCollector> collector,
                                               const HistogramOptionList& opts,
                                               base::Status& status) {
  // Never deleted, so generators destroyed late in the program's exit cannot outlive it. Name,
  // collector and options stay out of the key, because the layout is computed from the settings
  // alone.
  static auto* cache = new LayoutCache<GeneratorSettings, metrics::HistogramLayout>();
  const std::shared_ptr<const metrics::HistogramLayout> layout =
      cache->Get(settings, [](const GeneratorSettings& s) {
        return metrics::HistogramLayout(
            GeneratorLayerDefs(s.interval, s.retention, s.enabled_stats, s.anomaly, s.occurrence));
      });
  metrics::NewHistogramResult r =
      metrics::NewHistogram(histogram_name, *layout, std::move(collector), opts);
  // The histogram is handed back whatever the status says; it is for the caller to check the
  // status and log an error.
  status = r.status;
  return std::move(r.histogram);
}

}  // namespace

// Reads the whole text as one number or refuses it: " 12", "12ms" and "" all give nullopt. The
// sign is taken off first because from_chars accepts no leading '+'. Infinities and NaN are
// returned as values, not as failures.
std::optional<double> ParseNumber(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Refuses a lone sign and a doubled one. Without the second test "+-5" would lose its '+' here
  // and still carry a '-' into the steps below.
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (EqualFold(t, "inf") || EqualFold(t, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" and "nan" give the same value.
  if (EqualFold(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

  double v = 0;
  std::from_chars_result res;
  // A bare "0x" is too short for this branch and falls to the decimal one, where from_chars reads
  // the 0, stops at the 'x' and the text is refused.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    // A hexadecimal float needs its binary exponent ("0x1p-2"); a bare hex integer is no number.
    std::string_view hex = t.substr(2);
    if (hex.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // from_chars would accept a minus here, so without this test "0x-1p2" would read as a number.
    if (hex.empty() || hex.front() == '+' || hex.front() == '-') return std::nullopt;
    res = std::from_chars(hex.data(), hex.data() + hex.size(), v, std::chars_format::hex);
    // The end is checked before the error code: an out-of-range result still points past the
    // digits it read, so trailing text is refused first. "0x1p-2" gives 1 * 2^-2 = 0.25, and
    // "-0x1.8p1" gives -3.
    if (res.ptr != hex.data() + hex.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) return OutOfRange(text);
    if (res.ec != std::errc()) return std::nullopt;
    return sign * v;
  }
  // from_chars would also take "inf(...)"-like words and "nan(chars)"; those were handled above
  // or are refused here by requiring a digit or a point first.
  const char c0 = t.front();
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nullopt;
  res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  // On this error from_chars leaves `v` at 0 and does not tell overflow from underflow, so the
  // original text is read again.
  if (res.ec == std::errc::result_out_of_range) return OutOfRange(text);
  if (res.ec != std::errc()) return std::nullopt;
  return sign * v;
}

// Lays a histogram out in two layers: raw samples kept for little more than one interval, and one
// rolled-up value per interval kept for `retention`. Anomaly statistics belong to the upper layer,
// which has the history to judge by, and the others to the raw layer.
std::vector<metrics::LayerDef> GeneratorLayerDefs(
    std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const std::vector<metrics::StatType>& enabled_stats, const records::AnomalySettings& anomaly,
    bool occurrence) {
  std::vector<metrics::StatType> lower;
  std::vector<metrics::StatType> upper;
  if (enabled_stats.empty()) {
    if (occurrence) {
      lower = {std::string(metrics::kStatCount)};
    } else {
      lower = {std::string(metrics::kStatMin), std::string(metrics::kStatMax),
               std::string(metrics::kStatAvg), std::string(metrics::kStatCount)};
    }
    upper = {std::string(metrics::kStatAnomaly1)};
  } else {
    // A given list replaces the defaults for both layers. If it names no anomaly statistic,
    // `upper` stays empty and "anomaly1"-style defaults are not added.
    for (const auto& s : enabled_stats) (metrics::IsAnomaly(s) ? upper : lower).push_back(s);
  }

  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  // The raw samples must outlast the interval they are rolled up from; an interval of 60 s keeps
  // them for 62 s.
  raw.Retention = interval + std::chrono::seconds(2);
  raw.EnabledStats = std::move(lower);

  metrics::LayerDef rolled;
  rolled.Resolution = interval;
  rolled.Retention = retention;
  // Occurrences are samples of 1, so their sum is the number of logs: three logs in an interval
  // roll up to 3, where an average would give 1. Captured numbers are averaged instead.
  rolled.RollupFn = occurrence ? metrics::kAggregateSum : metrics::kAggregateAvg;
  rolled.EnabledStats = std::move(upper);
  rolled.SkipRollupWhenNoData = anomaly.SkipEmptyIntervals;
  rolled.AnomalyTolerance = anomaly.AnomalyTolerance;
  rolled.ConfidencePeriod = anomaly.AnomalyConfidencePeriod;
  rolled.AnomalyCoefficient = anomaly.AnomalyCoefficient;
  return {std::move(raw), std::move(rolled)};
}

// ---- occurrence -------------------------------------------------------------------------------

OccurrenceStatGenerator::OccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const std::vector<metrics::StatType>& enabled_stats, const std::string& histogram_name,
    const records::AnomalySettings& anomaly, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options)
    : name_(name + "-occurrence-stat-generator") {
  base::Status st;
  hist_ = BuildOrLog(histogram_name, {interval, retention, enabled_stats, anomaly, true},
                     std::move(collector), histogram_options, st);
  if (!st) {
    log::Error("Unable to build histogram for occurrence %s, err: %v", histogram_name, st.error());
  }
}

// Does nothing if `Stop` has already run, thanks to the running flag. The same holds for the other
// generators' destructors.
OccurrenceStatGenerator::~OccurrenceStatGenerator() { (void)Stop(); }

ptypes::LogProcessResult OccurrenceStatGenerator::Process(const ilog::LogPtr&) {
  // In a batch a log costs just an increment; the histogram is touched once, in `EndBatch`.
  if (in_batch_) {
    ++batch_count_;
  } else {
    hist_->RecordValue(1);
  }
  return ptypes::ContinueResult;
}

void OccurrenceStatGenerator::EndBatch() {
  in_batch_ = false;
  // A batch without logs must leave no trace in the histogram. Otherwise the count is passed on
  // and set back to 0 in one step, so the next batch starts from nothing: five logs become one
  // call for five values of 1.
  if (batch_count_ == 0) return;
  // The batch's logs as values of 1.
  hist_->RecordRepeated(1, std::exchange(batch_count_, 0));
}

base::Status OccurrenceStatGenerator::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  health_ =
      head.Services().health().Hold(name_, SimpleHealth("occurrence_stat_generator", running_));
  return hist_->Start();
}

base::Status OccurrenceStatGenerator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  StopReportingLastInterval(*hist_);
  return base::Ok();
}

// ---- numeric capture --------------------------------------------------------------------------

NumericCaptureStatGenerator::NumericCaptureStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::NumericCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options)
    : num_def_(std::move(def)),
      name_(name + "-" + num_def_.FieldPath + "-numeric-capture-stat-generator") {
  base::Status st;
  // `def` has been moved from by now, so the settings must come from `num_def_`.
  histogram_ =
      BuildOrLog(num_def_.GeneratedMetricPrefix,
                 {interval, retention, num_def_.EnabledStats, num_def_.AnomalySettings, false},
                 std::move(collector), histogram_options, st);
  if (!st) {
    log::Error("Unable to create histogram for numeric capture %s, err: %v",
               num_def_.GeneratedMetricPrefix, st.error());
  }
}

NumericCaptureStatGenerator::~NumericCaptureStatGenerator() { (void)Stop(); }

ptypes::LogProcessResult NumericCaptureStatGenerator::Process(const ilog::LogPtr& log) {
  auto it = log->Fields.find(num_def_.FieldPath);
  if (it == log->Fields.end()) return ptypes::ContinueResult;
  // Text that is no number leaves no sample and is not reported; the log goes on as usual.
  if (auto v = ParseNumber(it->second)) {
    if (in_batch_) {
      pending_.Add(*v);
    } else {
      histogram_->RecordValue(*v);
    }
  }
  return ptypes::ContinueResult;
}

void NumericCaptureStatGenerator::EndBatch() {
  in_batch_ = false;
  if (pending_.empty()) return;
  histogram_->RecordBatch(pending_);
  // Without this the next `EndBatch` would record the same numbers again.
  pending_.Clear();
}

base::Status NumericCaptureStatGenerator::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(
      name_, SimpleHealth("numeric_captures_stat_generator", running_));
  return histogram_->Start();
}

base::Status NumericCaptureStatGenerator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  StopReportingLastInterval(*histogram_);
  return base::Ok();
}

// ---- dimension table --------------------------------------------------------------------------

DimensionHistograms::DimensionHistograms(const ptypes::DimensionCaptureDef& def,
                                         std::vector<metrics::LayerDef> defs,
                                         std::shared_ptr<metrics::StatCollector> collector,
                                         HistogramOptionList histogram_options)
    : field_(def.FieldPath),
      prefix_(def.GeneratedMetricPrefix),
      defs_(std::move(defs)),
      collector_(std::move(collector)),
      histogram_options_(std::move(histogram_options)),
      limit_(def.DimensionNumberLimit > 0 ? def.DimensionNumberLimit
                                          : kDefaultDimensionNumberLimit) {}

// Finds or builds the histogram for one dimension value; null means there is nothing to record
// into. `built_failed` is true just for the call in which the build failed, so a caller counting
// errors counts one per value and not one per log.
DimensionHistograms::Entry* DimensionHistograms::Get(const std::string& value,
                                                     std::string_view suffix, bool& built_failed) {
  built_failed = false;
  auto it = histograms_.find(value);
  // Values known to have failed are answered here too, so a failed build is not tried again for
  // each log.
  if (it != histograms_.end()) return it->second.ok ? &it->second : nullptr;
  // Known values were answered above, so reaching the limit turns away new values only. With a
  // limit of 2 and values a, b, c, a: c is refused and the last a is still recorded. Failed builds
  // occupy a place as well.
  if (histograms_.size() >= static_cast<size_t>(limit_)) {
    // The counter goes up on each refusal, but only the first one logs, so a field with endless
    // values cannot flood the log.
    if (refused_++ == 0) {
      log::Warn(
          "Dimension number limit %d reached for field %q of %s: values beyond it are not "
          "tracked",
          limit_, field_, prefix_);
    }
    return nullptr;
  }
  std::string hist_name = prefix_;
  hist_name += '_';
  hist_name += metrics::ToMetricFriendlyName(value);
  hist_name += suffix;
  metrics::NewHistogramResult r =
      metrics::NewHistogram(std::move(hist_name), defs_, collector_, histogram_options_);
  // The entry is stored before the status is looked at; that is how a failure is remembered. The
  // map is keyed by the raw value, not by the metric-friendly form used in the name.
  Entry& e = histograms_[value];
  e.histogram = std::move(r.histogram);
  e.ok = r.status.has_value();
  if (!e.ok) {
    built_failed = true;
    log::Error("Unable to create histogram for dimension: %s, err: %v", prefix_, r.status.error());
    return nullptr;
  }
  (void)e.histogram->Start();
  return &e;
}

void DimensionHistograms::Record(Entry& e, double v) {
  if (!in_batch_) {
    e.histogram->RecordValue(v);
    return;
  }
  // An entry joins `touched_` with its first sample of the batch, so it is listed once. Values a,
  // b, a give two entries, with two samples pending for a and one for b. The pointers are kept
  // until `EndBatch`, so entries must not move or be erased before then.
  if (e.pending.empty()) touched_.push_back(&e);
  e.pending.Add(v);
}

// Visits just the entries that got samples, not the whole table. Emptying each `pending` is what
// lets `Record` list the entry again in the next batch; clearing `touched_` alone would not record
// anything twice but would leave old samples behind.
void DimensionHistograms::EndBatch() {
  in_batch_ = false;
  for (Entry* e : touched_) {
    e->histogram->RecordBatch(e->pending);
    e->pending.Clear();
  }
  touched_.clear();
}

void DimensionHistograms::StopAll() {
  for (auto& [value, e] : histograms_) StopReportingLastInterval(*e.histogram);
}

// ---- dimension occurrence ---------------------------------------------------------------------

DimensionOccurrenceStatGenerator::DimensionOccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options)
    : name_(name + "-" + def.FieldPath + "-dimension-capture-stat-generator"),
      dim_def_(def),
      histograms_(dim_def_,
                  GeneratorLayerDefs(interval, retention, dim_def_.EnabledStats,
                                     dim_def_.AnomalySettings, true),
                  std::move(collector), histogram_options) {
  const metrics::HistogramOptions o = Resolve(histogram_options);
  metrics::CounterBuilder plain = metrics::BuildCounter({"error", "count"});
  metrics::CounterBuilder rate = metrics::BuildCounter({"error", "count"});
  rate.WithRate(metrics::kTenMinutes);
  // The ten-minute counter takes the timer service named in the histogram options, if there is
  // one, so that its window and the histograms go by the same timers.
  if (o.timers != nullptr) rate.WithTimerService(*o.timers);
  error_count_ = plain.Build();
  last_ten_min_error_count_ = rate.Build();
}

DimensionOccurrenceStatGenerator::~DimensionOccurrenceStatGenerator() { (void)Stop(); }

ptypes::LogProcessResult DimensionOccurrenceStatGenerator::Process(const ilog::LogPtr& log) {
  auto it = log->Fields.find(dim_def_.FieldPath);
  if (it == log->Fields.end()) return ptypes::ContinueResult;
  bool failed = false;
  DimensionHistograms::Entry* e = histograms_.Get(it->second, "", failed);
  if (failed) {
    error_count_->Add(1);
    last_ten_min_error_count_->Add(1);
  }
  // Each log adds a 1 for its dimension value, and the layers were made with `occurrence` set, so
  // the rollup sums them into a log count.
  if (e != nullptr) histograms_.Record(*e, 1);
  return ptypes::ContinueResult;
}

std::shared_ptr<health::Health> DimensionOccurrenceStatGenerator::HealthView() const {
  auto h = std::make_shared<health::Health>();
  const double ten_min = last_ten_min_error_count_->Get();
  // Health follows the recent errors and recovers once they leave the window: 5 in ten minutes is
  // still OK, more than 5 is not. The value is read once so that status and metric agree.
  h->Status = std::string(ten_min > 5 ? health::kStatusNOK : health::kStatusOK);
  h->Metrics[error_count_->Label()] = error_count_->Get();
  h->Metrics[last_ten_min_error_count_->Label()] = ten_min;
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = std::string("dimension_occurrence_stat_generator");
  return h;
}

base::Status DimensionOccurrenceStatGenerator::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  return base::Ok();
}

base::Status DimensionOccurrenceStatGenerator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  // Withdrawn first, because the health function reads this object through the captured `this`.
  health_.Reset();
  histograms_.StopAll();
  return base::Ok();
}

// ---- dimension numeric ------------------------------------------------------------------------

DimensionNumericStatGenerator::DimensionNumericStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, const std::string& numeric_field_path,
    std::shared_ptr<metrics::StatCollector> collector, const HistogramOptionList& histogram_options)
    : name_(name + "-" + def.FieldPath + "-" + numeric_field_path +
            "-dimension-capture-stat-generator"),
      dim_def_(def),
      numeric_field_path_(numeric_field_path),
      suffix_("_" + metrics::ToMetricFriendlyName(numeric_field_path)),
      histograms_(dim_def_,
                  GeneratorLayerDefs(interval, retention, dim_def_.EnabledStats,
                                     dim_def_.AnomalySettings, false),
                  std::move(collector), histogram_options) {}

DimensionNumericStatGenerator::~DimensionNumericStatGenerator() { (void)Stop(); }

ptypes::LogProcessResult DimensionNumericStatGenerator::Process(const ilog::LogPtr& log) {
  auto it = log->Fields.find(dim_def_.FieldPath);
  if (it == log->Fields.end()) return ptypes::ContinueResult;
  bool failed = false;
  // The lookup comes before the number is read, so a dimension value seen without a usable number
  // still gets a histogram and takes a place under the limit. The suffix keeps the names apart
  // when several numeric fields share one dimension.
  DimensionHistograms::Entry* e = histograms_.Get(it->second, suffix_, failed);
  if (e == nullptr) return ptypes::ContinueResult;
  auto num = log->Fields.find(numeric_field_path_);
  if (num == log->Fields.end()) return ptypes::ContinueResult;
  // A refused number records nothing, as in the plain numeric capture.
  if (auto v = ParseNumber(num->second)) histograms_.Record(*e, *v);
  return ptypes::ContinueResult;
}

base::Status DimensionNumericStatGenerator::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(
      name_, SimpleHealth("dimension_numeric_stat_generator", running_));
  return base::Ok();
}

base::Status DimensionNumericStatGenerator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  histograms_.StopAll();
  return base::Ok();
}

// ---- constructors -----------------------------------------------------------------------------

std::shared_ptr<OccurrenceStatGenerator> NewOccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const std::vector<metrics::StatType>& enabled_stats, const std::string& histogram_name,
    const records::AnomalySettings& anomaly, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options) {
  return std::make_shared<OccurrenceStatGenerator>(name, interval, retention, enabled_stats,
                                                   histogram_name, anomaly, std::move(collector),
                                                   histogram_options);
}

// The field path becomes part of the processor's name, so captures of different fields under one
// `name` get separate health entries: "wf" and "ms" give "wf-ms-numeric-capture-stat-generator".
std::shared_ptr<NumericCaptureStatGenerator> NewNumericCaptureStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::NumericCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options) {
  return std::make_shared<NumericCaptureStatGenerator>(name, interval, retention, std::move(def),
                                                       std::move(collector), histogram_options);
}

std::shared_ptr<DimensionOccurrenceStatGenerator> NewDimensionOccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options) {
  return std::make_shared<DimensionOccurrenceStatGenerator>(
      name, interval, retention, std::move(def), std::move(collector), histogram_options);
}

// Serves one pair of dimension and numeric field, and both are in the name: "wf", "host" and "ms"
// give "wf-host-ms-dimension-capture-stat-generator". The occurrence generator for the same
// dimension lacks the "ms" part, so the two do not clash.
std::shared_ptr<DimensionNumericStatGenerator> NewDimensionNumericStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, const std::string& numeric_field_path,
    std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options) {
  return std::make_shared<DimensionNumericStatGenerator>(name, interval, retention, std::move(def),
                                                         numeric_field_path, std::move(collector),
                                                         histogram_options);
}

}  // namespace mv::logprocessors
