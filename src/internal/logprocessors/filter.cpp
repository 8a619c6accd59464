/*
 * Decides whether a log goes further down a pipe, by regex match or through a wrapped step, and
 * counts the outcomes. `NewFilter` reads a definition and returns either the shared no-op step or
 * a `Filter`, which hands on its inner step's verdict unchanged after counting it. The regex step
 * asks its literal prefilter first and runs RE2 on the texts the prefilter leaves open. In
 * `RegexFilter` and `Filter`, a running flag turns repeated `Start` or `Stop` calls into no-ops,
 * and health is held between the two.
 */
#include "internal/logprocessors/filter.h"

#include <re2/re2.h>

#include <utility>

#include "base/sprintf.h"
#include "internal/logprocessors/buffered_trace_filter.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

// The closure keeps the name and copies it out on use, so one option can configure several
// filters. An empty name selects the raw data.
RegexFilterOption WithRegexDataFromField(std::string field_name) {
  return [field = std::move(field_name)](RegexFilter& f) { f.data_field_name_ = field; };
}

RegexFilterOption WithoutLiteralPrefilter() {
  return [](RegexFilter& f) { f.use_prefilter_ = false; };
}

RegexFilterOption WithSharedLiterals(std::shared_ptr<SharedLiterals> shared) {
  return [shared = std::move(shared)](RegexFilter& f) { f.shared_literals_ = shared; };
}

RegexFilter::RegexFilter(const std::string& name, records::Pattern re,
                         const std::vector<RegexFilterOption>& options)
    : name_(name + "-regex-filter"), re_(std::move(re)) {
  for (const auto& opt : options) opt(*this);
  if (use_prefilter_) {
    // Options must have run by now: they set `use_prefilter_` and `shared_literals_`, which this
    // move hands over. While `prefilter_` is null, `Process` takes each text to RE2 and `MayPass`
    // rules nothing out.
    prefilter_ = MakeLiteralPrefilter(re_.get(), std::move(shared_literals_));
  }
}

RegexFilter::~RegexFilter() { health_.Reset(); }

ptypes::LogProcessResult RegexFilter::Process(const ilog::LogPtr& log) {
  if (re_ == nullptr) return ptypes::ContinueResult;
  std::string_view subject;
  if (data_field_name_.empty()) {
    subject = log->Raw();
  } else if (auto it = log->Fields.find(data_field_name_); it != log->Fields.end()) {
    // A view into the log's own field, valid while the log is. If the field is missing, the
    // subject stays empty and is still matched: "^$" passes, "abc" stops.
    subject = it->second;
  }
  if (prefilter_ != nullptr) {
    const LiteralPrefilter::Verdict verdict = prefilter_->Judge(subject, log->Scanned);
    if (verdict == LiteralPrefilter::Verdict::kNoMatch) return ptypes::StopResult;
    if (verdict == LiteralPrefilter::Verdict::kMatch) return ptypes::ContinueResult;
  }
  // No submatches asked for: RE2 can answer with its DFA alone.
  if (re_->Match(subject, 0, subject.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
    return ptypes::ContinueResult;
  }
  return ptypes::StopResult;
}

// True means only "not ruled out": `Process` may still stop the log. The subject must be chosen as
// in `Process`, or this could rule out a log that `Process` would pass.
bool RegexFilter::MayPass(std::string_view raw, const ilog::FieldMap& fields) const {
  if (re_ == nullptr || prefilter_ == nullptr) return true;
  std::string_view subject = raw;
  if (!data_field_name_.empty()) {
    auto it = fields.find(data_field_name_);
    subject = it != fields.end() ? std::string_view(it->second) : std::string_view();
  }
  return prefilter_->Judge(subject) != LiteralPrefilter::Verdict::kNoMatch;
}

base::Status RegexFilter::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(name_, SimpleHealth("regex_filter", running_));
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status RegexFilter::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  return base::Ok();
}

std::shared_ptr<RegexFilter> NewRegexFilter(const std::string& name, records::Pattern re,
                                            const std::vector<RegexFilterOption>& options) {
  return std::make_shared<RegexFilter>(name, std::move(re), options);
}

base::Status NoOpFilter::Start(ptypes::LogPipeHead&) {
  log::Debug("noop filter started");
  return base::Ok();
}

std::shared_ptr<NoOpFilter> SharedNoOpFilter() {
  // Made on the first call; C++ guarantees that concurrent first calls still build just one.
  static const std::shared_ptr<NoOpFilter> instance = std::make_shared<NoOpFilter>();
  return instance;
}

// The counters take their names from `name_`, which works because it is declared before them; keep
// that order in the class.
Filter::Filter(const std::string& name, records::FilterDefType type,
               std::shared_ptr<ptypes::LogProcessor> inner)
    : name_(name + "-filter-processor"),
      inner_(std::move(inner)),
      filter_type_(std::move(type)),
      hit_counter_(metrics::BuildCounter({name_, "hit_count"}).WithRate(metrics::kOneHour).Build()),
      miss_counter_(
          metrics::BuildCounter({name_, "miss_count"}).WithRate(metrics::kOneHour).Build()) {}

Filter::~Filter() { health_.Reset(); }

ptypes::LogProcessResult Filter::Process(const ilog::LogPtr& log) {
  if (inner_ == nullptr) {
    hit_counter_->Add(1);
    return ptypes::ContinueResult;
  }
  ptypes::LogProcessResult r = inner_->Process(log);
  (r.StopProcessing ? miss_counter_ : hit_counter_)->Add(1);
  return r;
}

base::Status Filter::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  // The status is held until health is registered, so an error from the inner step does not cost
  // this filter its health entry.
  base::Status st = inner_ != nullptr ? inner_->Start(head) : base::Ok();
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  return st;
}

base::Status Filter::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  base::Status st = inner_ != nullptr ? inner_->Stop() : base::Ok();
  health_.Reset();
  return st;
}

// The counters are read one after the other, so a log counted in between can shift the ratio a
// little. Three hits and one miss give 3 / 4 = 0.75; the zero check avoids 0 / 0, a NaN.
double Filter::HitRatio() const {
  double hits = hit_counter_->Get();
  double misses = miss_counter_->Get();
  if (hits + misses == 0) return 0;
  return hits / (hits + misses);
}

std::shared_ptr<health::Health> Filter::HealthView() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["component"] = std::string(kComponent);
  h->Metrics["running"] = running_.On();
  h->Metrics["hit_ratio_last_one_hour"] = HitRatio();
  h->Metrics["filter_type"] = filter_type_;
  return h;
}

std::shared_ptr<ptypes::LogProcessor> NewFilter(const std::string& name,
                                                const records::FilterDef& def,
                                                const std::vector<RegexFilterOption>& options) {
  if (def.Name.empty()) return SharedNoOpFilter();
  std::shared_ptr<ptypes::LogProcessor> inner;
  if (def.Type.empty() || def.Type == records::kFilterRegex) {
    inner = NewRegexFilter(name, def.Pattern, options);
  } else if (def.Type == records::kFilterBufferedTrace) {
    inner = NewBufferedTraceProcessor(
        name, ptypes::BufferedTraceProcessorDef{def.TraceIDPattern, def.FailurePattern,
                                                def.SuccessSampleRate, def.TraceDeadline});
  } else {
    log::Warn("Filter %s has the unknown type %q: it lets every log pass", def.Name, def.Type);
  }
  // Wrapper and inner step get the same `name` and add their own suffixes, which keeps their
  // health entries apart: "wf" gives "wf-filter-processor" and "wf-regex-filter".
  return std::make_shared<Filter>(name, def.Type, std::move(inner));
}

}  // namespace mv::logprocessors
