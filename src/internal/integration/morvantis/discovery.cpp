// Store discovery of the backend pusher: which stores the organisation has, asked of the backend
// at construction and every period after, and the replacement of repositories when the settings
// that identify a store change.
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/morvantis/pusher.h"
#include "pkg/log/log.h"

namespace mv::morvantis {

using base::Sprintf;

// Asks only for the stores that the enabled features need. Errors are collected instead of
// returned at the first one, so a failing metric lookup does not keep the log or archive store
// from being found.
base::Status Pusher::discover(const base::ContextPtr& ctx) {
  base::MultiError errs;
  if (features_.Contains(records::kDataSetMetric)) errs.Append(discoverMetricBackend(ctx));
  // Log lines and capture lines are search-store documents as well.
  if (features_.Contains(records::kDataSetAlert) || features_.Contains(records::kDataSetHealth) ||
      features_.Contains(records::kDataSetClusterPattern) ||
      features_.Contains(records::kDataSetClusterSample) ||
      features_.Contains(records::kDataSetLog) || features_.Contains(records::kDataSetMVAC)) {
    errs.Append(discoverLogBackend(ctx));
  }
  if (features_.Contains(records::kDataSetArchive)) errs.Append(discoverUploadBackend(ctx));
  return errs.ErrorOrNil();
}

// Fetches the settings, compares them with those in use, and builds and swaps in a new repository
// only when they differ. An error at any step leaves the present repository working.
base::Status Pusher::discoverMetricBackend(const base::ContextPtr& ctx) {
  auto backend = admin_->GetMetricBackend(ctx);
  if (!backend) return base::Fail(backend.error());
  // A missing backend is not an error, so NewPusher still succeeds. stores_ is left as it is: a
  // repository found earlier stays in use.
  if (*backend == nullptr) {
    log::Warn(
        "Metric backend is not provisioned for this org so metrics will not be pushed to "
        "morvantis backend");
    return base::Ok();
  }
  if ((*backend)->Type != "influxdb") {
    return base::Fail(Sprintf("metric backend type %q is not supported by this version of agent",
                              (*backend)->Type));
  }
  auto payload = std::make_shared<core::InfluxResourcePayload>();
  if (auto st = core::FromJSON((*backend)->Payload, *payload); !st) {
    // The parser's error may quote the payload, which holds the token: only its kind is given.
    return base::Fail("failed to parse influx DB resource payload. err: invalid JSON payload");
  }
  {
    // A shared lock is enough to compare. It is released before the client is built, so pushes and
    // posts are not held up by that work.
    std::shared_lock lock(settings_mu_);
    if (stores_.influx && stores_.influx->UniqueCode() == payload->UniqueCode()) {
      return base::Ok();
    }
  }
  log::Debug("Metric backend has changed or initializing for the first time");
  auto repo = options_.builders.createInfluxRepo(
      InfluxEndpoint{payload->Host, payload->InfluxOrgID, payload->Token});
  // The payload has not been stored yet, so its code still differs from the one in use and the
  // next round tries again.
  if (!repo) return base::Fail(repo.error());
  auto lease = std::make_shared<Lease<MetricRepository>>(
      std::move(*repo),
      "Failed to stop previous metric backend client. Ignoring the error and continuing with "
      "reinitialization");
  // Declared outside the locked block so that it is destroyed after settings_mu_ is released.
  // Dropping the last lease stops the repository, and that flush must not run while writers wait
  // for the lock.
  LeasePtr<MetricRepository> old;
  {
    std::unique_lock lock(settings_mu_);
    old = std::exchange(stores_.metric, std::move(lease));
    // Set under the same lock as the lease, because postMetrics reads both together: a new
    // repository must never be paired with the old bucket name.
    stores_.influx = payload;
  }
  log::Debug("Successfully changed metric backend host to %s, bucket to %s", payload->Host,
             payload->BucketName);
  return base::Ok();  // `old` goes here; it stops once no write holds it
}

// Sets up two repositories from one payload, one for log and alert documents and one for health
// entries. They are replaced together or not at all.
base::Status Pusher::discoverLogBackend(const base::ContextPtr& ctx) {
  auto backend = admin_->GetLogBackend(ctx);
  if (!backend) return base::Fail(backend.error());
  if (*backend == nullptr) {
    log::Warn(
        "Log backend is not provisioned for this org so clusters/alerts/health data will not be "
        "sent to morvantis backend");
    return base::Ok();
  }
  if ((*backend)->Type != "elasticco") {
    return base::Fail(
        Sprintf("log backend type %q is not supported by this version of agent", (*backend)->Type));
  }
  auto payload = std::make_shared<core::ElasticResourcePayload>();
  if (auto st = core::FromJSON((*backend)->Payload, *payload); !st) {
    return base::Fail("failed to parse elastic resource payload. err: invalid JSON payload");
  }
  {
    std::shared_lock lock(settings_mu_);
    if (stores_.elastic && stores_.elastic->UniqueCode() == payload->UniqueCode()) {
      return base::Ok();
    }
  }
  log::Debug("Log backend has changed or initializing for the first time");
  auto logs = options_.builders.createElasticRepo(
      ElasticEndpoint{payload->CloudID, payload->Index, payload->Token});
  if (!logs) return base::Fail(logs.error());
  // Same cluster and token as the log repository, but a fixed index: health entries do not go to
  // the index named in the payload.
  auto health = options_.builders.createElasticHealthRepo(
      ElasticEndpoint{payload->CloudID, "mv-agent-health", payload->Token});
  // The log repository is not in a lease yet, so nothing else would stop it on this path.
  if (!health) {
    (void)(*logs)->Stop();
    return base::Fail(health.error());
  }
  // The replaced repositories are stopped after their last write, so their closing flush sends
  // what their bulk writers still hold.
  auto log_lease = std::make_shared<Lease<LogRepository>>(
      std::move(*logs), "Failed to stop previous log backend client");
  auto health_lease = std::make_shared<Lease<HealthRepository>>(
      std::move(*health), "Failed to stop previous health backend client");
  LeasePtr<LogRepository> old_log;
  LeasePtr<HealthRepository> old_health;
  {
    // All three fields change in one step, so a snapshot never sees the new log repository beside
    // the old health one.
    std::unique_lock lock(settings_mu_);
    old_log = std::exchange(stores_.log, std::move(log_lease));
    old_health = std::exchange(stores_.health, std::move(health_lease));
    stores_.elastic = payload;
  }
  log::Debug("Successfully set log backend cloud id to %s, index to %s",
             maskCloudID(payload->CloudID), payload->Index);
  return base::Ok();
}

// Works like the metric discovery, with two differences: an unchanged store still gets its
// settings refreshed, and the builder may succeed without giving a repository.
base::Status Pusher::discoverUploadBackend(const base::ContextPtr& ctx) {
  auto backend = admin_->GetArchiveBackend(ctx);
  if (!backend) return base::Fail(backend.error());
  if (*backend == nullptr) {
    log::Warn("Archive backend is not provisioned for this org so archiving will be disabled");
    return base::Ok();
  }
  if ((*backend)->Type != "s3") {
    return base::Fail(
        Sprintf("archiveBackend backend type %q is not supported by this version of agent",
                (*backend)->Type));
  }
  auto payload = std::make_shared<core::ArchiveStoreResourcePayload>();
  if (auto st = core::FromJSON((*backend)->Payload, *payload); !st) {
    return base::Fail("failed to parse archive resource payload. err: invalid JSON payload");
  }
  {
    // Exclusive, unlike the comparison in the other two, since the payload may be replaced here.
    // GetArchiveStoreConf then reports the new window or size without a new client being made.
    std::unique_lock lock(settings_mu_);
    if (stores_.upload_backend && stores_.upload_backend->UniqueCode() == payload->UniqueCode()) {
      // Same store: the archive settings (window, size, flags) may still have changed.
      if (stores_.upload) stores_.upload_backend = payload;
      return base::Ok();
    }
  }
  log::Debug("Archive backend has changed or initializing for the first time");
  auto repo = options_.builders.createUploadRepo(
      UploadEndpoint{payload->AccessKeyID, payload->AccessKeySecret, payload->Region});
  if (!repo) return base::Fail(repo.error());
  // Nothing is recorded in this case, so BatchPush sees no upload store and skips archives, and
  // each later round comes through here again.
  if (*repo == nullptr) return base::Ok();  // this build uploads no archives
  auto lease = std::make_shared<Lease<UploadRepository>>(
      std::move(*repo),
      "Failed to stop previous upload backend client. Ignoring the error and continuing with "
      "reinitialization");
  LeasePtr<UploadRepository> old;
  {
    std::unique_lock lock(settings_mu_);
    old = std::exchange(stores_.upload, std::move(lease));
    stores_.upload_backend = payload;
  }
  log::Debug("Successfully changed upload backend");
  return base::Ok();
}

// Body of the discovery thread. It waits first, since NewPusher has already done the first round,
// and the interval counts from the end of one round, not from its start.
void Pusher::run() {
  log::Debug("Morvantis pusher started with features: %s", features_.PlusString());
  base::ContextAndCancel cc = base::WithCancel(base::Background(*options_.clock));
  base::Clock& clock = *options_.clock;
  for (;;) {
    bool due = false;
    // The callback holds a reference to `due`, a local of this loop pass, so the pass must not end
    // while the timer can still fire. It sets the flag under run_mu_ so that the wait below cannot
    // miss it.
    const base::TimerId timer =
        clock.AfterFunc(clock.SteadyNow() + options_.discovery_interval, [this, &due] {
          {
            std::lock_guard lock(run_mu_);
            due = true;
          }
          run_cv_.notify_all();
        });
    {
      std::unique_lock lock(run_mu_);
      run_cv_.wait(lock, [&] { return due || stop_run_; });
      // Stop wins when both conditions hold: no further round starts once stop_run_ is seen.
      if (stop_run_) {
        // run_mu_ must be free here: the callback needs it to set `due`, and the wait below locks
        // it again in this same thread, which would otherwise deadlock.
        lock.unlock();
        if (!clock.StopTimer(timer)) {
          // The timer fired or is firing: wait until its function is done with `due`.
          std::unique_lock again(run_mu_);
          run_cv_.wait(again, [&] { return due; });
        }
        break;
      }
    }
    // A failed round is only logged. The repositories in use stay, and the next interval tries
    // again.
    if (auto st = discover(cc.ctx); !st) {
      log::Error(
          "Failed to discover morvantis backends for ingesting metrics/logs/archives. err: %v",
          st.error());
    }
  }
  cc.cancel();
}

}  // namespace mv::morvantis
