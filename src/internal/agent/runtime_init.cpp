// Runtime initialisation: the backend link of an instance, the runtime context and the ingester
// factory with its archive digesters.
#include <memory>
#include <string>

#include "base/sprintf.h"
#include "internal/admin/client.h"
#include "internal/agent/agent.h"
#include "internal/discover/pusher_map.h"
#include "internal/input/ingest/ingester.h"
#include "internal/runtime/runtime.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::agent {
namespace {

inline constexpr std::string_view kArchiveFactoryName = "ArchiveFactory";

class NoopDigester final : public types::Digester {
 public:
  void Digest(const ilog::Message&) override {}
  std::string Name() const override { return "NoopDigester"; }
  base::Status Stop() override { return base::Ok(); }
};

// The digester factory of an instance that does not archive raw lines.
class NoopDigesterFactory final : public types::DigesterFactory, public stopper::Stopper {
 public:
  base::Result<std::unique_ptr<types::Digester>> Create(const std::string&,
                                                        const types::SourceDef&) override {
    return std::make_unique<NoopDigester>();
  }
  std::string Name() const override { return std::string(kArchiveFactoryName); }
  base::Status Stop() override { return base::Ok(); }
};

// The archive digester factory for the "archive" settings. Only "s3" archives, and its writers
// are not part of this build yet: asking for it fails the start with a clear cause rather than
// running without the archive that the document asks for.
base::Result<std::shared_ptr<NoopDigesterFactory>> NewArchiveFactory(const config::Archive& a,
                                                                     int64_t /*size*/) {
  if (a.Name == "s3") return base::Fail(std::string(discover::kOutputNotAvailable));
  return std::make_shared<NoopDigesterFactory>();
}

// The runtime context's record from the agent settings, with their defaults.
runtime::Config RuntimeConfig(const config::Config& cfg, const std::string& api_endpoint,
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

}  // namespace

std::string maskAPIKey(const std::string& key) { return runtime::MaskAPIKey(key); }

base::Result<ArchiveConfig> initializeRuntime(const base::ContextPtr& ctx,
                                              stopper::StopRegister& /*sr*/,
                                              const config::Config& cfg,
                                              const std::string& api_endpoint,
                                              const std::string& api_key, const std::string& org_id,
                                              bool mv_backend) {
  runtime::Config rc = RuntimeConfig(cfg, api_endpoint, api_key, org_id);
  std::shared_ptr<types::AdminClient> client;
  if (mv_backend) {
    client = admin::NewClient(api_endpoint, api_key);
    auto prefs = client->GetDataPreferences(ctx);
    if (!prefs) {
      return base::Fail(
          base::Sprintf("failed to get data preferences of the org. err: %v", prefs.error()));
    }
    std::string toggles = "map[";
    for (const auto& [dataset, t] : prefs->Toggles) {
      if (toggles.size() > 4) toggles.push_back(' ');
      toggles += base::Sprintf("%v:{Ingest:%v FrontEnd:%v}", dataset, t.Ingest, t.FrontEnd);
    }
    log::Trace("Data preferences: %v", toggles + "]");
    rc.DataPreferences = *prefs;
    // The backend pusher is not part of this build: the instance runs without backend delivery,
    // and the self-log upload, archive, heartbeat and health reports, which deliver through it,
    // are not started.
    log::Warn(
        "The backend pusher is not available in this version: observations, self-logs, "
        "archives, heartbeats and health reports are not sent to the backend");
    auto words = client->GetSentimentWords(ctx);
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
  runtime::Initialize(rc, nullptr, client);
  return ArchiveConfig{};
}

base::Result<std::shared_ptr<types::IngesterFactory>> getIngesterFactory(
    const config::MVSetting& settings, const std::shared_ptr<stopper::StopRegister>& sr) {
  auto size = settings.Archive.ByteSize();
  if (!size) return base::Fail(size.error());
  auto digesters = NewArchiveFactory(settings.Archive, *size);
  if (!digesters) {
    return base::Fail(base::Sprintf("Failed to create archive factory %v", digesters.error()));
  }
  sr->Add(*digesters);
  std::shared_ptr<NoopDigesterFactory> factory = *digesters;
  ingest::DigestCreator create = [factory](const std::string& workflow,
                                           const types::SourceDef& source) {
    return factory->Create(workflow, source);
  };
  // The factory files each ingester in the register, which in turn holds the pipeline manager
  // that holds the factory: the factory refers to the register without owning it. The register
  // outlives the manager's task, the only caller of `Create`.
  std::shared_ptr<stopper::StopRegister> unowned(std::shared_ptr<void>(), sr.get());
  return std::shared_ptr<types::IngesterFactory>(ingest::NewFactory({create}, unowned));
}

}  // namespace mv::agent
