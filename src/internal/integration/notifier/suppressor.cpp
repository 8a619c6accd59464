/*
 * Remembers notified rules in an expiring cache and answers whether an alert repeats one of them.
 * A question goes to the cache first; in global mode a miss goes on to the backend, and a hit
 * there is stored in the cache for what is left of its window. Marking a rule is a separate call
 * that the notifier makes after letting an alert pass. Once stopped, the object reports nothing as
 * suppressed.
 */
#include "internal/integration/notifier/suppressor.h"

#include <algorithm>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/task/context.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace mv::notifier {

std::string AttributesGoString(const records::ObservationAttributes& a) {
  std::string tags = "map[";
  for (const auto& [k, v] : a.CustomTags) {
    // The opening "map[" is 4 characters long, so a space is added from the second tag on.
    if (tags.size() > 4) tags += ' ';
    tags += k + ":" + v;
  }
  tags += "]";
  return base::Sprintf(
      "core.ObservationAttributes{Name:%q, Source:%q, SourceType:%q, SourceName:%q, "
      "StatType:%q, LogType:%q, LogPattern:%q, CustomTags:%s}",
      a.Name, a.Source, a.SourceType, a.SourceName, a.StatType, std::string(a.LogType),
      a.LogPattern, tags);
}

base::Result<std::unique_ptr<Suppressor>> NewSuppressor(std::chrono::nanoseconds window,
                                                        records::SuppressionMode mode,
                                                        SuppressorOptions options) {
  log::Debug("Creating Suppressor.");
  if (window == std::chrono::nanoseconds::zero()) window = kDefaultSuppressionWindow;
  // Whole-number division: 9ns / 10 is 0 and is refused, 10ns gives a period of 1ns. Negative
  // windows fail the same test.
  if (window / 10 <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Sprintf("invalid suppression window %v: it must be at least 10ns",
                                    base::FormatDuration(window)));
  }
  base::TimerService& timers =
      options.timers != nullptr ? *options.timers : base::TimerService::Default();
  std::unique_ptr<Suppressor> s(
      new Suppressor(window, mode, timers.clock(), runtime::OrEmpty(std::move(options.env))));
  // Entries live for the window and are cleaned up every tenth of it: 20 minutes gives a 2-minute
  // period.
  auto c = cache::NewCache<std::string, bool>(
      window, window / 10, nullptr,
      cache::ExpiringCache<std::string, bool>::Options{.timers = &timers});
  if (!c) return base::Fail(c.error());
  s->cache_ = std::move(*c);
  log::Debug("Created Suppressor.");
  return s;
}

Suppressor::~Suppressor() { (void)Stop(); }

void Suppressor::Suppress(const records::ObservationAttributes& attrs) {
  if (stopped_.load()) return;
  cache_->Put(attrs.RuleID(), true);
}

bool Suppressor::WasSuppressed(const records::ObservationAttributes& attrs) {
  if (stopped_.load()) return false;
  const std::string key = attrs.RuleID();
  const bool present = cache_->Get(key).has_value();
  // A cached rule needs no query in either mode, and in local mode a miss is final.
  if (present || mode_ == records::SuppressionMode::kLocal) {
    log::Trace("WasSuppressed is returning: %v", present);
    return present;
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSimilarAlertsTimeout);
  // Runs the cancel function on every return path below, which releases the timeout's resources as
  // soon as the look-up is over.
  struct Release {
    base::CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  auto alerts = env_->client->GetSimilarAlerts(ctx, window_, attrs.Name, attrs.SourceName,
                                               attrs.SourceType, attrs.CustomTags);
  if (!alerts) {
    log::Warn(
        "Alerts API returned error while fetching related alerts so global suppression will not "
        "be honored. err: %v",
        alerts.error());
    // A failed look-up lets the alert through rather than hiding it. Nothing is cached, so the
    // next alert of the rule asks again.
    return false;
  }
  if (alerts->empty()) {
    log::Trace("Suppressor found 0 alerts. Returning suppressed: false");
    return false;
  }
  if (log::TraceOn()) {
    log::Trace("Found a similar alert in the backend so suppressing this alert. observation: %s",
               AttributesGoString(attrs));
  }
  int64_t newest_ms = 0;
  // The newest record decides, whatever the order of the reply.
  for (const auto& a : *alerts) newest_ms = std::max(newest_ms, a.Timestamp);
  const base::SysTime newest{std::chrono::milliseconds(newest_ms)};
  // Counted from the newest alert, not from now: with a 20-minute window and records 2 and 1
  // minutes old, 19 minutes remain. Storing the full window would prolong the suppression with
  // each look-up.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::nanoseconds>(newest + window_ - clock_.Now());
  log::Trace(
      "Suppressing %s locally for next %v duration because last similar alert occurred at %v and "
      "window is %v",
      key, base::FormatDuration(remaining), newest, base::FormatDuration(window_));
  cache_->PutWithExpire(key, true, remaining);
  return true;
}

base::Status Suppressor::Stop() {
  // The exchange lets just one caller stop the cache; repeated calls, such as the destructor's
  // after an explicit stop, return ok.
  if (stopped_.exchange(true)) return base::Ok();
  // The cache is null when its creation failed, and the destructor still comes through here.
  if (cache_) return cache_->Stop();
  return base::Ok();
}

}  // namespace mv::notifier
