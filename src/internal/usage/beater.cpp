/*
 * Builds and runs the agent's heartbeat. NewBeater fills in the fields; Start then launches one
 * thread, whose Run calls Beat at once and again at each tick until the context is cancelled. Beat
 * makes a new observation for each receiver and reuses the attributes built in NewBeater. Stop
 * cancels the context, joins the thread and only then stops the collector pusher, so none of the
 * beater's pushes is under way at that point.
 */
#include "internal/usage/beater.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "backend/core/records.h"
#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "internal/admin/selflog_uploader.h"
#include "internal/integration/sumologic/pusher.h"
#include "internal/runtime/runtime.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "records/features.h"

#ifndef MV_HEARTBEAT_URL
#define MV_HEARTBEAT_URL ""
#endif

namespace mv::usage {

// The option keeps a reference, so the clock must outlive the beater made with it.
BeaterOption WithBeaterClock(base::Clock& clock) {
  return [&clock](BeaterSettings& s) { s.clock = &clock; };
}
BeaterOption WithBeaterHost(std::string host) {
  return [host = std::move(host)](BeaterSettings& s) { s.host = host; };
}
BeaterOption WithBeaterBuildVersion(std::string version) {
  return [version = std::move(version)](BeaterSettings& s) { s.build_version = version; };
}

std::string HeartbeatEndpoint() {
  const char* env = std::getenv("HEARTBEAT_URL");
  if (env != nullptr && *env != '\0') return env;
  return MV_HEARTBEAT_URL;
}

base::Result<std::shared_ptr<Beater>> NewBeater(runtime::EnvironmentPtr env,
                                                const std::vector<BeaterOption>& options) {
  BeaterSettings settings;
  for (const auto& opt : options) opt(settings);
  auto [features, st] = records::NewFeatures(records::kDataSetHeartbeat);
  // Returns before a Beater exists: its destructor runs Stop, which calls cancel_, and that is set
  // only at the end of this function.
  if (!st) return base::Fail(st.error());

  const std::string host = settings.host.empty() ? host::HostName() : settings.host;
  std::shared_ptr<Beater> b(new Beater());
  b->clock_ = settings.clock;
  b->build_version_ =
      settings.build_version.empty() ? admin::BuildVersion() : settings.build_version;
  const std::string beat_name = base::Sprintf("%s-%s", host, b->build_version_);

  const std::string endpoint = HeartbeatEndpoint();
  if (endpoint.empty()) {
    log::Debug("%s has no collector address: heartbeats go to the backend only", kBeaterName);
    // Every instance makes a beater of its own; one line for the agent says it.
    if (runtime::OrEmpty(env)->services->notices().First("no collector address")) {
      log::Info(
          "Collector heartbeats are off: no collector address is set (HEARTBEAT_URL is unset or "
          "empty and the build names none)");
    }
  } else {
    // The address carries the collector's token: it is shown only redacted.
    log::Debug("%s sends heartbeats to %s", kBeaterName, cleanhttp::RedactURL(endpoint));
    // Its queue and client report to the instance's registry, under the instance's names.
    b->sumo_ = sumologic::NewPusher(features, endpoint,
                                    {sumologic::WithSeams(stream::InstanceSeams(env))});
  }
  // env is moved from here, so whatever reads it, like the seams above, must come earlier.
  b->env_ = runtime::OrEmpty(std::move(env));
  // May be null; Beat then skips the backend.
  b->mv_ = b->env_->pusher;
  // With tag "t", host "h1" and version "1.2" the beat name is "h1-1.2" and the source
  // "t|agent|h1|heartbeat|h1-1.2".
  b->source_ =
      base::Sprintf("%s|agent|%s|%s|%s", b->env_->settings.Tag, host, "heartbeat", beat_name);

  auto sumo_attr = std::make_shared<records::ObservationAttributes>();
  sumo_attr->Name = "beat";
  sumo_attr->Source = b->source_;
  sumo_attr->SourceName = beat_name;
  sumo_attr->SourceType = "heartbeat";
  sumo_attr->LogType = std::string(records::kDataSetHeartbeat);
  b->sumo_attr_ = std::move(sumo_attr);
  auto mv_attr = std::make_shared<records::ObservationAttributes>();
  mv_attr->Name = "heartbeat";
  mv_attr->Source = b->source_;
  mv_attr->SourceName = beat_name;
  mv_attr->SourceType = "heartbeat";
  b->mv_attr_ = std::move(mv_attr);

  // The context runs on the same clock as the ticker, so a clock given by option drives both.
  auto made = base::WithCancel(base::Background(*b->clock_));
  b->ctx_ = made.ctx;
  b->cancel_ = made.cancel;
  return b;
}

// The thread works on a raw this, so it must be joined before the fields go away.
Beater::~Beater() { (void)Stop(); }

base::Status Beater::Start() {
  // A repeated Start, or one after Stop, returns Ok without launching a thread.
  if (started_.exchange(true) || stopped_.load()) return base::Ok();
  task_ = std::thread([this] { Run(); });
  return base::Ok();
}

void Beater::Run() {
  base::SetCurrentThreadName(kBeaterName);
  log::Debug("heartbeat component started");
  // The first beat comes before the ticker is made, so the 60 seconds count from its end.
  Beat();
  base::Ticker ticker(kBeatInterval, *clock_);
  std::optional<base::SysTime> tick;
  base::Select sel;
  // Wait returns the index of the case that fired. Any index other than kDone is a tick, whose
  // value is not used.
  const int kDone = sel.Done(ctx_);
  sel.Recv(ticker.C(), &tick);
  while (sel.Wait() != kDone) Beat();
  log::Debug("heartbeat component stopped");
  ticker.Stop();
}

namespace {

records::Observations One(std::shared_ptr<const records::ObservationAttributes> attr,
                          std::shared_ptr<const records::Observation> obs) {
  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = std::move(attr);
  group->Observations.push_back(std::move(obs));
  records::Observations batch;
  batch.Groups.push_back(std::move(group));
  return batch;
}

}  // namespace

void Beater::Beat() {
  // Read once, so that both receivers get the same timestamp for one beat.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  // Both sends start at once; each pusher only queues, so neither waits on the other's receiver.
  std::thread to_sumo;
  if (sumo_) {
    auto obs = std::make_shared<records::Observation>();
    obs->Timestamp = now;
    obs->StringValue = "1";
    obs->Tags[std::string(records::kTagConfID)] = env_->settings.ConfigID;
    obs->Tags[std::string(records::kTagOrgID)] = env_->settings.OrgID;
    records::Observations batch = One(sumo_attr_, std::move(obs));
    // The thread owns its batch, and this stays valid because Beat joins the thread before it
    // returns.
    to_sumo = std::thread([this, batch = std::move(batch)] {
      if (auto st = sumo_->BatchPush(batch); !st) {
        log::Error("Failed to push heartbeat to SL, err: %v", st.error());
      }
    });
  }
  if (mv_) {
    auto obs = std::make_shared<records::Observation>();
    obs->Timestamp = now;
    obs->FloatValue = 1;
    obs->Tags[std::string(records::kTagBuildVersion)] = build_version_;
    // A failed push is only logged, so the loop goes on and the next tick tries again.
    if (auto st = mv_->BatchPush(One(mv_attr_, std::move(obs))); !st) {
      log::Error("Failed to post heartbeat to MV backend, err: %v", st.error());
    }
  }
  // Destroying a joinable std::thread ends the process, so the join is needed on the way out.
  if (to_sumo.joinable()) to_sumo.join();
}

base::Status Beater::Stop() {
  // A later call returns Ok at once, without the errors of the first.
  if (stopped_.exchange(true)) return base::Ok();
  // Cancelling must come before the join, or Run would go on waiting for ticks and the join would
  // not return.
  cancel_();
  if (task_.joinable()) task_.join();
  // Only the collector pusher is the beater's: the backend pusher is the instance's.
  base::MultiError errs;
  if (sumo_) errs.Append(sumo_->Stop());
  return errs.ErrorOrNil();
}

}  // namespace mv::usage
