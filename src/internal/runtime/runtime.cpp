/*
 * Builds the environment an agent instance runs with and records which instance is running.
 * NewEnvironment copies the settings and puts no-op objects in place of an absent pusher or
 * client. SetRunning publishes Tag, OrgID and ConfigID to a services object, and the getters read
 * them from the process's one. The text helpers serve the log line written at start.
 */
#include "internal/runtime/runtime.h"

#include <cstdlib>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::runtime {
namespace {

// Gives "map[bad:true sad:true]" for the words bad and sad, in sorted order because the set is
// sorted, and "map[]" for none.
std::string WordsText(const std::set<std::string>& words) {
  std::string out = "map[";
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += ' ';
    first = false;
    out += w + ":true";
  }
  return out + "]";
}

std::string PreferencesText(const records::DataPreferences& p) {
  std::string out = "{Toggles:map[";
  bool first = true;
  for (const auto& [k, v] : p.Toggles) {
    if (!first) out += ' ';
    first = false;
    out += base::Sprintf("%s:{Ingest:%v FrontEnd:%v}", k, v.Ingest, v.FrontEnd);
  }
  return out + "]}";
}

}  // namespace

// Keeps the first 8 characters and covers the rest, with a result again 36 long. A key of another
// length is not shown even in part.
std::string MaskAPIKey(const std::string& key) {
  if (key.size() != 36) return "Invalid apiKey: invalid";
  return key.substr(0, 8) + "-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
}

// The first format leaves its brace open; the final "}}" closes SentimentWords and then the whole
// text. ConfigID is masked, while OrgID is printed in full.
std::string Config::PlusString() const {
  return base::Sprintf(
             "{APIEndpoint:%s ConfigID:%s OrgID:%s Tag:%s SoftCPULimit:%v CaptureSize:%d "
             "CaptureFlushMode:%s GracePeriod:%v AnomalyConfidencePeriod:%v AnomalyTolerance:%v "
             "SkipEmptyIntervals:%v AnomalyCoefficient:%v ",
             APIEndpoint, MaskAPIKey(ConfigID), OrgID, Tag, SoftCPULimit, CaptureSize,
             CaptureFlushMode, GracePeriod, AnomalyConfidencePeriod, AnomalyTolerance,
             SkipEmptyIntervals, AnomalyCoefficient) +
         "DataPreferences:" + PreferencesText(DataPreferences) +
         " SentimentWords:{NegativeWords:" + WordsText(SentimentWords.NegativeWords) +
         " PositiveWords:" + WordsText(SentimentWords.PositiveWords) + "}}";
}

EnvironmentPtr NewEnvironment(const Config& config, std::shared_ptr<types::InternalPusher> pusher,
                              std::shared_ptr<types::AdminClient> client, ServicesPtr services) {
  mv::log::Debug("Runtime is initializing with: %s", config.PlusString());
  auto env = std::make_shared<Environment>();
  env->settings = config;
  env->init_time = std::chrono::system_clock::now();
  env->pusher = pusher ? std::move(pusher) : std::make_shared<NoopMVPusher>();
  env->client = client ? std::move(client) : std::make_shared<NoopAdminClient>();
  // Null services leave the environment with whatever it was constructed with.
  if (services) env->services = std::move(services);
  return env;
}

const EnvironmentPtr& EmptyEnvironment() {
  static const EnvironmentPtr* empty = new EnvironmentPtr(std::make_shared<const Environment>());
  return *empty;
}

bool Environment::RouterProcessingMetricsEnabled() const {
  return settings.OrgID.starts_with(kDurationMeasurementOrgPrefix);
}

records::AnomalySettings Environment::AnomalyDefaults() const {
  records::AnomalySettings a;
  a.AnomalyConfidencePeriod = settings.AnomalyConfidencePeriod;
  a.AnomalyTolerance = settings.AnomalyTolerance;
  a.SkipEmptyIntervals = settings.SkipEmptyIntervals;
  a.AnomalyCoefficient = settings.AnomalyCoefficient;
  return a;
}

// A null env clears the values in the process's services. Otherwise they go to the environment's
// own services, so the getters below see them only if those are the process's.
void SetRunning(const EnvironmentPtr& env) {
  if (env == nullptr) {
    ProcessServices()->running().Publish({});
    return;
  }
  env->services->running().Publish(
      {env->settings.Tag, env->settings.OrgID, env->settings.ConfigID});
}

std::string GetTag() { return ProcessServices()->running().Read().Tag; }
std::string GetOrgID() { return ProcessServices()->running().Read().OrgID; }
std::string GetConfigID() { return ProcessServices()->running().Read().ConfigID; }

// Needs the exact value "1"; unset, empty or "true" all give false.
bool IsClusterAgent() {
  const char* v = std::getenv("MV_CLUSTER_AGENT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace mv::runtime
