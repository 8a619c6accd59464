// CaptureFlushWatcher: after an alert is announced, has the stores of the matching sources send
// the context lines they keep, as a capture tagged with the alert's capture id.
//
// It learns the pipelines from "pipeline-def-added" and "pipeline-def-removed" and the alerts
// from "alert-triggered"; for each target pipeline it hands a capture alert (no notification,
// the capture id) to the workflow's store, whose observation reporter turns it into context
// logs. The flush mode chooses the targets: the alert's rule and logical source ("local_per_source"
// only the source that alerted, "tag_per_source" every source of that logical name) or every
// known source once ("local_all", "tag_all"). The tag modes also poll the backend every 10 s for
// alerts of sibling agents of the same tag.
//
// Thread-safety: `ProcessEvent` runs on the emitter's task while the event bus holds its lock, so
// it never waits: alerts are offered to a queue of 10 and dropped with a warning when it is full.
// One lock guards the workflows and the index; it is never held while a store is handed an alert.
// Hand-overs to a store give up when the watcher stops.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/core/records.h"
#include "base/lifecycle.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/running_flag.h"
#include "base/task/thread.h"
#include "internal/attributes/provider.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/names.h"

namespace mv::capture {

inline constexpr size_t kCaptureAlertQueueSize = 10;
inline constexpr std::chrono::seconds kSiblingPollInterval{10};

struct RuleAndSource {
  std::string ruleName, srcType, logicalSrcName;
  auto operator<=>(const RuleAndSource&) const = default;
  std::string String() const { return "{" + ruleName + " " + srcType + " " + logicalSrcName + "}"; }
};

struct CaptureWatcherOptions {
  // Times the sibling poll and stamps the capture alerts. Default: the real clock.
  base::Clock* clock = nullptr;
  // The agent instance's flush mode; default (and when empty) the default mode.
  std::optional<records::CaptureFlushMode> mode;
  // The agent instance's admin client, which the sibling poll asks; the assembly gives it.
  std::shared_ptr<types::AdminClient> admin;
  // Where the watcher reports its health: the instance's registry, which the assembly gives.
  // Default: the process's.
  health::Registry* health = nullptr;
};

// The names of the rules of a rule set that a watcher files a definition under, in the rule set's
// order: every kind's but the cluster rule's. A definition with none is never a capture's target,
// so nothing reads its group's context lines on its behalf.
std::vector<std::string> FiledRuleNames(const records::RuleDef& rules);

class CaptureFlushWatcher final : public types::Subscriber, public base::Startable {
 public:
  ~CaptureFlushWatcher() override;
  CaptureFlushWatcher(const CaptureFlushWatcher&) = delete;
  CaptureFlushWatcher& operator=(const CaptureFlushWatcher&) = delete;

  std::string Name() const override { return "CaptureFlushWatcher"; }
  void ProcessEvent(const types::EventData& event) override;

  // Both always succeed.
  base::Status Start() override;
  base::Status Stop() override;
  void RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> wc);

  // The keys a definition is filed under (one per rule, cluster rule excepted).
  std::vector<RuleAndSource> KeysOf(const records::PipelineDef& def) const;
  // Definitions filed under the key; for tests and the health view.
  size_t IndexedCount(const RuleAndSource& key) const;
  size_t IndexSize() const;
  int64_t SiblingAlertCount() const { return sibling_alert_count_.load(); }
  int64_t LastSiblingAlertNanosec() const { return last_sibling_alert_ns_.load(); }
  const records::CaptureFlushMode& Mode() const { return mode_; }

 private:
  friend std::unique_ptr<CaptureFlushWatcher> NewCaptureFlushWatcher(
      types::EventManager*, std::shared_ptr<attributes::Provider>, CaptureWatcherOptions);
  CaptureFlushWatcher() = default;

  // What a capture needs of a filed definition: its workflow and its source's names.
  struct Target {
    std::string workflow;
    std::string source_id;  // def.Source.Name()
    std::string source_type;
    std::string short_name;  // def.Source.ShortName()
  };

  bool TagMode() const;
  void Run(const base::ContextPtr& ctx);
  void CheckBackendAlerts(const base::ContextPtr& ctx);
  void PollOnce(const base::ContextPtr& ctx);
  void FlushPerSource(const records::AlertRecord& rec, const base::ContextPtr& ctx);
  void FlushAll(const records::AlertRecord& rec, const base::ContextPtr& ctx);
  metrics::Alert CaptureAlert(const records::AlertRecord& rec, const Target& target) const;
  std::shared_ptr<ptypes::MetricProvider> StoreOf(const std::string& workflow);
  void HandOver(ptypes::MetricProvider& store, const metrics::Alert& alert,
                const base::ContextPtr& ctx);

  base::RunningFlag running_;
  records::CaptureFlushMode mode_;
  std::shared_ptr<attributes::Provider> attr_prov_;
  types::EventManager* events_ = nullptr;
  std::shared_ptr<types::AdminClient> admin_;
  health::Registry* health_registry_ = nullptr;
  base::Clock* clock_ = nullptr;
  std::string host_;
  std::atomic<int64_t> last_sibling_alert_ns_{0};
  std::atomic<int64_t> sibling_alert_count_{0};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ptypes::WorkflowContext>> workflows_;
  std::map<RuleAndSource, std::vector<Target>> index_;

  base::Chan<records::AlertRecord> alerts_q_{kCaptureAlertQueueSize};
  base::CancelFunc cancel_;
  base::NamedThread loop_, poll_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// Subscribes the watcher to its three events; a refused subscription is a warning. `events` must
// outlive the watcher, which unsubscribes when it is destroyed.
std::unique_ptr<CaptureFlushWatcher> NewCaptureFlushWatcher(
    types::EventManager* events, std::shared_ptr<attributes::Provider> attr_prov,
    CaptureWatcherOptions options = {});

}  // namespace mv::capture
