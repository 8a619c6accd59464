#include "internal/runtime/runtime.h"

#include <cstdlib>
#include <mutex>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::runtime {
namespace {

struct State {
  std::mutex mu;
  Config config;
  std::chrono::system_clock::time_point init_time{};
  std::shared_ptr<types::InternalPusher> pusher;
  std::shared_ptr<types::AdminClient> client;
};

State& S() {
  static State* s = new State();  // never destroyed: read by tasks until the very end
  return *s;
}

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

std::string MaskAPIKey(const std::string& key) {
  if (key.size() != 36) return "Invalid apiKey: invalid";
  return key.substr(0, 8) + "-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
}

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

void Initialize(const Config& config, std::shared_ptr<types::InternalPusher> pusher,
                std::shared_ptr<types::AdminClient> client) {
  mv::log::Debug("Runtime is initializing with: %s", config.PlusString());
  if (!pusher) pusher = std::make_shared<NoopMVPusher>();
  if (!client) client = std::make_shared<NoopAdminClient>();
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config = config;
  s.init_time = std::chrono::system_clock::now();
  s.pusher = std::move(pusher);
  s.client = std::move(client);
}

#define MV_RUNTIME_GETTER(type, name, expr) \
  type name() {                             \
    State& s = S();                         \
    std::lock_guard<std::mutex> lock(s.mu); \
    return expr;                            \
  }

MV_RUNTIME_GETTER(std::string, GetTag, s.config.Tag)
MV_RUNTIME_GETTER(std::string, GetConfigID, s.config.ConfigID)
MV_RUNTIME_GETTER(std::string, GetOrgID, s.config.OrgID)
MV_RUNTIME_GETTER(double, GetSoftCPULimit, s.config.SoftCPULimit)
MV_RUNTIME_GETTER(std::chrono::system_clock::time_point, InitTime, s.init_time)
MV_RUNTIME_GETTER(std::shared_ptr<types::InternalPusher>, MVPusher, s.pusher)
MV_RUNTIME_GETTER(std::shared_ptr<types::AdminClient>, MVClient, s.client)
MV_RUNTIME_GETTER(int, GetCaptureSize, s.config.CaptureSize)
MV_RUNTIME_GETTER(records::CaptureFlushMode, GetCaptureFlushMode, s.config.CaptureFlushMode)
MV_RUNTIME_GETTER(std::chrono::nanoseconds, GetGracePeriod, s.config.GracePeriod)
MV_RUNTIME_GETTER(std::chrono::nanoseconds, GetAnomalyConfidencePeriod,
                  s.config.AnomalyConfidencePeriod)
MV_RUNTIME_GETTER(double, GetAnomalyTolerance, s.config.AnomalyTolerance)
MV_RUNTIME_GETTER(bool, SkipEmptyIntervals, s.config.SkipEmptyIntervals)
MV_RUNTIME_GETTER(double, GetAnomalyCoefficient, s.config.AnomalyCoefficient)
MV_RUNTIME_GETTER(core::SentimentWords, GetSentimentWords, s.config.SentimentWords)

#undef MV_RUNTIME_GETTER

bool IsClusterAgent() {
  const char* v = std::getenv("MV_CLUSTER_AGENT");
  return v != nullptr && std::string_view(v) == "1";
}

bool RouterProcessingMetricsEnabled() {
  return GetOrgID().starts_with(kDurationMeasurementOrgPrefix);
}

void ResetForTest() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.config = Config{};
  s.init_time = {};
  s.pusher.reset();
  s.client.reset();
}

}  // namespace mv::runtime
