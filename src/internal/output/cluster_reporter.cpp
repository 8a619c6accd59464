/*
 * Turns the clusters a provider hands out into observation batches on a periodic task, and keeps
 * gauges and a health report in step with them. Start registers the count gauge and the health
 * function before the ticks begin, and Stop withdraws both after the ticks have ended. A report
 * takes the line counters, builds two groups for a cluster with new lines, updates the gauges and
 * only then pushes. Three mutexes split the state: one for the start and stop flags, one for the
 * gauge map and one for the time of the last report.
 */
#include "internal/output/cluster_reporter.h"

#include <set>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::output {
namespace {

const std::vector<metrics::RegistryName>& Expvar() {
  static const std::vector<metrics::RegistryName> kRegistries{metrics::kExpvarRegistry};
  return kRegistries;
}

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ClusterReporterOption WithClusterReporterClock(base::Clock& clock) {
  return [&clock](ClusterReporter& r) { r.clock_ = &clock; };
}

ClusterReporterOption WithClusterReporterHealth(health::Registry& registry) {
  return [&registry](ClusterReporter& r) { r.health_registry_ = &registry; };
}

ClusterReporterOption WithClusterReporterMetrics(metrics::Registries& registries) {
  return [&registries](ClusterReporter& r) { r.registries_ = &registries; };
}

// The defaults are set before the options run, so an option overrides them and a later option
// overrides an earlier one. `name_` is built from the member `wf_name_`, since the parameter has
// been moved from by then; this relies on `wf_name_` being declared first.
ClusterReporter::ClusterReporter(std::string wf_name,
                                 std::shared_ptr<ClusterProvider> cluster_provider,
                                 std::shared_ptr<types::Pusher> pusher,
                                 std::shared_ptr<attributes::Provider> attr_prov,
                                 const std::vector<ClusterReporterOption>& options)
    : wf_name_(std::move(wf_name)),
      name_(wf_name_ + "-ClusterReporter"),
      cluster_provider_(std::move(cluster_provider)),
      pusher_(std::move(pusher)),
      attr_prov_(std::move(attr_prov)),
      clock_(&base::RealClock()),
      clusters_count_(metrics::BuildGauge({wf_name_, "cluster_count"}).Build()) {
  for (const auto& opt : options) opt(*this);
}

// The tick and the health function both hold a raw `this`, so they must be withdrawn before the
// members go. After an explicit Stop this call does nothing.
ClusterReporter::~ClusterReporter() { (void)Stop(); }

base::Status ClusterReporter::Start() {
  std::lock_guard life(life_mu_);
  // A reporter runs once: after Stop, even one that came before any Start, it cannot be started
  // again.
  if (started_ || stopped_) return base::Ok();
  started_ = true;
  log::Info("Starting cluster reporter.");
  registries_->Register(Expvar(), {clusters_count_});
  health_ = health_registry_->Hold(name_, [this] { return Health(); });
  reports_.Start(kClusterReportInterval, *clock_, nullptr, [this] { Report(); });
  log::Info("Started cluster reporter.");
  return base::Ok();
}

base::Status ClusterReporter::Stop() {
  std::lock_guard life(life_mu_);
  if (!started_ || stopped_) {
    stopped_ = true;
    return base::Ok();
  }
  stopped_ = true;
  // Waits for a running report while `life_mu_` is held, so Report must never take that mutex. It
  // comes before RemoveGauges because a report still running could register gauges again.
  reports_.Stop();
  RemoveGauges();
  health_.Reset();
  return base::Ok();
}

void ClusterReporter::RemoveGauges() {
  // Starts with the count gauge, then adds the gauge of each map entry, including those the last
  // report already took out of the registry.
  metrics::Metrics all{clusters_count_};
  std::lock_guard lock(details_mu_);
  for (auto& [label, g] : cluster_details_) {
    all.push_back(g.gauge);
    g.registered = false;
  }
  registries_->UnRegister(Expvar(), all);
}

std::shared_ptr<records::ObservationAttributes> ClusterReporter::GenerateAttributes(
    const records::SourceDef& source, const types::ClusterData& data, bool sample_kind) {
  auto a = std::make_shared<records::ObservationAttributes>();
  // A cluster with the friendly name "login_failed" gives "login_failed.count" for its pattern and
  // "login_failed.sample" for its sample lines.
  a->Name = data.FriendlyName + (sample_kind ? ".sample" : ".count");
  a->Source = source.ClusterFullSourceName();
  a->SourceType = source.Type;
  // The group name wins when the source has one; otherwise the source's short name stands in.
  a->SourceName = !source.GroupName.empty() ? source.GroupName : source.ShortName();
  a->LogType =
      std::string(sample_kind ? records::kDataSetClusterSample : records::kDataSetClusterPattern);
  a->LogPattern = data.Pattern;
  if (attr_prov_ != nullptr) {
    // The tags are looked up by the source's name, so they must have been registered under that
    // same name. They are copied into the record; without a provider or tags, CustomTags stays
    // empty.
    if (attributes::TagsPtr tags = attr_prov_->GetCustomTags(source.Name())) a->CustomTags = *tags;
  }
  return a;
}

void ClusterReporter::Report() {
  const std::vector<std::shared_ptr<types::Clusters>> records = cluster_provider_->Clusters();
  records::Observations batch;
  std::set<std::string> reported;
  size_t total = 0;
  for (const auto& record : records) {
    if (record == nullptr) continue;
    // Counted before the checks below, so clusters without new lines are part of the total too.
    total += record->Items.size();
    for (const auto& cluster : record->Items) {
      if (cluster == nullptr || cluster->Data == nullptr) continue;
      // Taking the counter also resets it, so these lines are reported at most once: if the push
      // below fails, the count is not put back.
      const uint64_t count = cluster_provider_->TakePeriodicCounter(*cluster);
      if (count == 0) continue;
      const types::ClusterData& data = *cluster->Data;

      std::vector<ilog::ConstLogPtr> samples;
      // A cluster without a sample buffer is still reported, with a gauge of 0 and an empty sample
      // group.
      if (cluster->Samples != nullptr) samples = cluster->Samples->Read();
      const std::string gauge_name = base::Sprintf("cluster.%s.samples_count", data.FriendlyName);
      {
        std::lock_guard lock(details_mu_);
        // The entry outlives its registration, so a cluster that goes quiet and comes back gets
        // the same gauge object. Clusters with equal friendly names share one entry, and the last
        // one in the report sets its value.
        auto [it, inserted] = cluster_details_.try_emplace(gauge_name);
        if (inserted) it->second.gauge = metrics::BuildGauge({gauge_name}).Build();
        it->second.gauge->Set(static_cast<double>(samples.size()));
      }
      reported.insert(gauge_name);

      const base::SysTime now = clock_->Now();
      // A count of 7 and a score of 0.5 become the tags "7" and "0.50".
      records::TagMap tags{{std::string(records::kTagPatternCount), base::Sprintf("%d", count)},
                           {"sentiment_score", base::Sprintf("%.2f", cluster->SentimentScore)}};

      auto pattern_group = std::make_shared<records::ObservationGroup>();
      pattern_group->Attributes = GenerateAttributes(record->SourceDef, data, false);
      auto pattern_obs = std::make_shared<records::Observation>();
      pattern_obs->StringValue = data.Pattern;
      pattern_obs->Timestamp = UnixNanos(now);
      pattern_obs->Tags = std::move(tags);
      pattern_group->Observations.push_back(std::move(pattern_obs));

      auto sample_group = std::make_shared<records::ObservationGroup>();
      sample_group->Attributes = GenerateAttributes(record->SourceDef, data, true);
      sample_group->Observations.reserve(samples.size());
      for (const auto& line : samples) {
        if (line == nullptr) continue;
        auto obs = std::make_shared<records::Observation>();
        obs->StringValue.emplace(line->Raw());
        // Sample lines keep the time they were logged with; only the pattern observation carries
        // the time of the report.
        obs->Timestamp = line->Timestamp;
        sample_group->Observations.push_back(std::move(obs));
      }

      batch.Groups.push_back(std::move(pattern_group));
      batch.Groups.push_back(std::move(sample_group));
    }
  }
  // Set even when nothing gained lines, because the return for an empty batch comes after the
  // gauges are settled.
  clusters_count_->Set(static_cast<double>(total));
  {
    std::lock_guard lock(mu_);
    last_reported_at_ = clock_->Now();
  }

  // The registry holds the samples-count gauges of exactly the clusters of this report.
  metrics::Metrics to_register, to_remove;
  {
    std::lock_guard lock(details_mu_);
    // Only changes reach the registry. If a cluster is reported in ticks 1 and 3 but not in 2, its
    // gauge is registered, removed and registered again; one reported in both 1 and 2 is left
    // alone in 2.
    for (auto& [label, g] : cluster_details_) {
      const bool wanted = reported.contains(label);
      if (wanted && !g.registered) to_register.push_back(g.gauge);
      if (!wanted && g.registered) to_remove.push_back(g.gauge);
      g.registered = wanted;
    }
  }
  // The registry is called after `details_mu_` is released, from the lists gathered above.
  if (!to_remove.empty()) registries_->UnRegister(Expvar(), to_remove);
  if (!to_register.empty()) registries_->Register(Expvar(), to_register);

  if (batch.Groups.empty() || pusher_ == nullptr) return;
  if (base::Status st = pusher_->BatchPush(batch); !st) {
    log::Error("failed to push cluster observations, err: %v", st.error());
  }
}

std::shared_ptr<health::Health> ClusterReporter::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["cluster_count"] = clusters_count_->Get();
  h->Metrics["component"] = std::string("reporter");
  // Guards only the time, which a report may be writing meanwhile. Before the first report it is
  // the zero time.
  std::lock_guard lock(mu_);
  h->Metrics["last_reported"] = base::Sprintf("%v", last_reported_at_);
  return h;
}

std::vector<std::string> ClusterReporter::RegisteredSampleGauges() const {
  std::vector<std::string> out;
  std::lock_guard lock(details_mu_);
  for (const auto& [label, g] : cluster_details_) {
    // The map iterates in key order, which is what makes the result sorted.
    if (g.registered) out.push_back(label);
  }
  return out;
}

// Returns 0 for a name never reported, so that cannot be told from a cluster without samples. A
// gauge taken out of the registry still answers with its last value.
double ClusterReporter::SamplesCount(const std::string& gauge_name) const {
  std::lock_guard lock(details_mu_);
  auto it = cluster_details_.find(gauge_name);
  return it == cluster_details_.end() ? 0 : it->second.gauge->Get();
}

std::shared_ptr<ClusterReporter> NewClusterReporter(
    std::string wf_name, std::shared_ptr<ClusterProvider> cluster_provider,
    std::shared_ptr<types::Pusher> pusher, std::shared_ptr<attributes::Provider> attr_prov,
    const std::vector<ClusterReporterOption>& options) {
  return std::make_shared<ClusterReporter>(std::move(wf_name), std::move(cluster_provider),
                                           std::move(pusher), std::move(attr_prov), options);
}

}  // namespace mv::output
