// Runtime initialisation: the backend link of an instance, its environment and the ingester
// factory with its archive digesters.
#include <memory>
#include <string>

#include "base/sprintf.h"
#include "internal/admin/client.h"
#include "internal/admin/selflog_uploader.h"
#include "internal/agent/agent.h"
#include "internal/agent/pusher_map.h"
#include "internal/input/digest/archive/archive.h"
#include "internal/input/ingest/ingester.h"
#include "internal/integration/morvantis/pusher.h"
#include "internal/output/archive_reporter.h"
#include "internal/output/sync_compress_writer.h"
#include "internal/runtime/runtime.h"
#include "internal/usage/beater.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::agent {
// Copies the document's settings and the caller's identifiers into one flat record, with the API
// key stored as `ConfigID`. `DataPreferences` and `SentimentWords` keep their defaults here,
// because `initializeRuntime` fills them from the backend's answers.
runtime::Config runtimeConfig(const config::Config& cfg, const std::string& api_endpoint,
                              const std::string& api_key, const std::string& org_id) {
  const config::MVSetting& s = cfg.MVSettings;
  runtime::Config rc;
  rc.APIEndpoint = api_endpoint;
  rc.ConfigID = api_key;
  rc.OrgID = org_id;
  rc.Tag = s.TagString();
  rc.SoftCPULimit = s.SoftCPULimit;
  rc.CaptureSize = static_cast<int>(s.GetAnomalyCaptureSize());
  rc.CaptureFlushMode = s.GetCaptureFlushMode();
  rc.GracePeriod = s.GetGracePeriod();
  rc.AnomalyConfidencePeriod = s.GetAnomalyConfidencePeriod();
  rc.AnomalyTolerance = s.GetAnomalyTolerance();
  rc.SkipEmptyIntervals = s.GetSkipEmptyIntervals();
  rc.AnomalyCoefficient = s.GetAnomalyCoefficient();
  return rc;
}

std::string maskAPIKey(const std::string& key) { return runtime::MaskAPIKey(key); }

// Works in a fixed order: ask the backend for what the configuration lacks, build the environment
// from the completed record, then register and start the optional parts that the data preferences
// allow. A failure returns at once, and parts already added to `sr` stay there for its holder to
// stop.
base::Result<InstanceRuntime> initializeRuntime(
    const base::ContextPtr& ctx, stopper::StopRegister& sr, const config::Config& cfg,
    const std::string& api_endpoint, const std::string& api_key, const std::string& org_id,
    bool mv_backend, const runtime::ServicesPtr& services) {
  runtime::Config rc = runtimeConfig(cfg, api_endpoint, api_key, org_id);
  // The program's instances share the process's services: the one being replaced at a reload
  // and the one replacing it report as one agent, on the one local endpoint, and the next one's
  // file tailers resume where the last one's stopped.
  std::shared_ptr<types::AdminClient> client;
  // `client` and `pusher` both stay null when `mv_backend` is false; the environment is then built
  // with nulls, and the later steps test for them.
  std::shared_ptr<morvantis::Pusher> pusher;
  if (mv_backend) {
    client = admin::NewClient(api_endpoint, api_key, {rc.Tag, api_key}, &services->health(),
                              &services->http_names());
    // Failing here ends the start, because the preferences decide both the pusher's features and
    // which of the parts below are started.
    auto prefs = client->GetDataPreferences(ctx);
    if (!prefs) {
      return base::Fail(
          base::Sprintf("failed to get data preferences of the org. err: %v", prefs.error()));
    }
    std::string toggles = "map[";
    for (const auto& [dataset, t] : prefs->Toggles) {
      // "map[" is four characters long, so a longer string means an entry has already been
      // written. Two datasets a and b give "map[a:{...} b:{...}]", with a space between them and
      // none after the bracket.
      if (toggles.size() > 4) toggles.push_back(' ');
      toggles += base::Sprintf("%v:{Ingest:%v FrontEnd:%v}", dataset, t.Ingest, t.FrontEnd);
    }
    log::Trace("Data preferences: %v", toggles + "]");
    // Kept in `rc` as well, since the dataset checks further down read it from there.
    rc.DataPreferences = *prefs;
    auto made = morvantis::NewPusher(records::NewFeaturesFromDataPreferences(prefs->Toggles),
                                     cfg.MVSettings.TagString(), api_key, org_id, client,
                                     {.health = &services->health()});
    if (!made) {
      return base::Fail(base::Sprintf("failed to create morvantis pusher. err: %v", made.error()));
    }
    pusher = *made;
    auto words = client->GetSentimentWords(ctx);
    // Unlike the two failures above, this one is only logged: `rc.SentimentWords` keeps its
    // default and the start goes on.
    if (!words) {
      log::Warn(
          "Failed to load sentiment words from backend. Cluster pattern's will have sentiment "
          "score 0. err: %v",
          words.error());
    } else {
      rc.SentimentWords = *words;
    }
    log::Debug("Loaded sentiment words: %v",
               std::vector<std::set<std::string>>{rc.SentimentWords.NegativeWords,
                                                  rc.SentimentWords.PositiveWords});
  }
  // `rc` has to be complete by now, with preferences and words filled in, as this is where it is
  // handed to the environment.
  runtime::EnvironmentPtr env = runtime::NewEnvironment(rc, pusher, client, services);
  runtime::SetRunning(env);
  // The self-log upload stops after every other part, and with it the instance's API client; an
  // instance without it still stops its client at the end.
  if (mv_backend && rc.DataPreferences.Ingests(records::kDataSetAgentSelfLog)) {
    sr.Add(admin::NewSelfLogUploader(client, cfg.MVSettings.TagString(), org_id,
                                     {admin::WithSelfLogHealth(services->health())}),
           {stopper::WithPriority(-1)});
  } else if (client) {
    // `client` is set only in the backend branch, so this is the case of a backend whose
    // preferences leave out the self-log dataset. Just one of the two stoppers is registered.
    sr.Add(std::make_shared<admin::AdminClientStopper>(client), {stopper::WithPriority(-1)});
  }
  // Stays at its default unless the pusher has an archive store configuration and the preferences
  // also take in the archive dataset.
  ArchiveConfig archive;
  if (mv_backend && pusher && pusher->GetArchiveStoreConf() &&
      rc.DataPreferences.Ingests(records::kDataSetArchive)) {
    // The same writer goes to the reporter and into the returned `ArchiveConfig`, so whoever uses
    // that configuration shares the object the reporter works with.
    auto writer = output::NewSyncCompressBinaryWriter(
        output::kArchiveWriterInitSize, std::make_shared<const records::ObservationAttributes>());
    auto reporter =
        output::NewArchiveReporter(pusher, writer,
                                   {output::WithArchiveStoreConf(pusher->GetArchiveStoreConf()),
                                    output::WithArchiveReporterHealth(services->health())});
    // Registered before `Start`, so a reporter whose start fails is still in the register and gets
    // stopped with the rest.
    sr.Add(reporter);
    if (auto started = reporter->Start(); !started) return base::Fail(started.error());
    archive = ArchiveConfig{true, writer, reporter};
  }
  if (mv_backend && rc.DataPreferences.Ingests(records::kDataSetHeartbeat)) {
    // Takes the environment, so it cannot move above `NewEnvironment`.
    auto beater = usage::NewBeater(env);
    if (!beater) {
      return base::Fail(base::Sprintf("Failed to create usage beater %v", beater.error()));
    }
    // Same order as the archive reporter: into the register first, then started.
    sr.Add(*beater);
    if (auto started = (*beater)->Start(); !started) return base::Fail(started.error());
  }
  if (mv_backend && pusher && rc.DataPreferences.Ingests(records::kDataSetHealth)) {
    // The manager's callback holds the pusher weakly, so health reporting does not extend the
    // pusher's life.
    std::weak_ptr<morvantis::Pusher> weak = pusher;
    std::shared_ptr<health::Manager> reporter = health::NewManager(
        [weak](const records::HealthEntry& e) -> base::Status {
          // `lock` keeps the pusher alive for the length of this one save. Once the pusher is gone
          // the entry is dropped and the result is still Ok, so nothing is reported as failed.
          auto p = weak.lock();
          return p ? p->SaveHealth(e) : base::Ok();
        },
        env->health());
    reporter->Start();
    sr.AddBlocking(reporter);
  }
  return InstanceRuntime{std::move(env), std::move(archive)};
}

// Makes the checks that `getIngesterFactory` depends on, buffer size first and archive settings
// second, without building a factory or touching a register.
base::Status checkIngesterFactory(const config::MVSetting& settings) {
  if (auto size = settings.Archive.ByteSize(); !size) return base::Fail(size.error());
  const config::Archive& a = settings.Archive;
  if (auto st = input::digest::archive::CheckSettings(a.Name, a.AwsKeyID, a.AwsSecKey, a.CredPath,
                                                      a.S3Bucket, a.S3Region);
      !st) {
    return base::Fail(base::Sprintf("Failed to create archive factory %v", st.error()));
  }
  return base::Ok();
}

// Builds the archive digester factory, registers it and wraps it in an ingester factory that calls
// it for each workflow and source. Both failure returns come before `sr->Add`, so a failed call
// leaves the register as it was.
base::Result<std::shared_ptr<types::IngesterFactory>> getIngesterFactory(
    const config::MVSetting& settings, const std::shared_ptr<stopper::StopRegister>& sr) {
  auto size = settings.Archive.ByteSize();
  if (!size) return base::Fail(size.error());
  const config::Archive& a = settings.Archive;
  auto digesters = input::digest::archive::NewFactory(
      a.Name, a.AwsKeyID, a.AwsSecKey, a.CredPath, a.S3Bucket, a.S3Region, a.Compress,
      host::HostName(), settings.TagString(), a.Buffer.Path, *size);
  if (!digesters) {
    return base::Fail(base::Sprintf("Failed to create archive factory %v", digesters.error()));
  }
  sr->Add(*digesters);
  std::shared_ptr<input::digest::archive::Factory> factory = *digesters;
  // The lambda captures the shared pointer by value, so the digester factory lives at least as
  // long as the ingester factory that calls it.
  input::ingest::DigestCreator create = [factory](const std::string& workflow,
                                                  const records::SourceDef& source) {
    return factory->Create(workflow, source);
  };
  // The factory files each ingester in the register, which in turn holds the pipeline manager
  // that holds the factory: the factory refers to the register without owning it. The register
  // outlives the manager's task, the only caller of `Create`.
  std::shared_ptr<stopper::StopRegister> unowned(std::shared_ptr<void>(), sr.get());
  // `unowned` comes from the aliasing constructor with an empty owner: it points at the register,
  // yet its use count is 0 and copies never prolong the register's life. A weak pointer taken from
  // it would count as expired at once.
  return std::shared_ptr<types::IngesterFactory>(input::ingest::NewFactory({create}, unowned));
}

}  // namespace mv::agent
