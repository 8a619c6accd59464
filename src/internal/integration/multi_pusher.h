// MultiPusher: a workflow's pusher fan-out.
//
// It hands every batch to each member in the order given (the workflow's stream pushers in
// destination order, the backend pusher last) and joins their errors, so one member's failure
// never keeps the batch from the others. While it lives, each member shows as a gauge
// "agent.workflows.<workflow>.pushers.<type text>" in the "expvar" registry of the registries it
// was given (its instance's, the process's by default; they outlive the fan-out), so the metrics
// endpoint tells which pushers each workflow has; the gauges are removed by `Stop`.
//
// Thread-safety: the members and gauges are fixed at construction, so `BatchPush` and
// `Features` may be called from any number of threads at once (each member accepts concurrent
// calls). A member that queues its work blocks the caller, and the later members of that batch,
// while its queue is full. `Stop` stops every member each time it is called; members shared by
// several fan-outs ignore all but the first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/types/interfaces.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/registry.h"

namespace mv::integration {

// Implemented by a pusher or notifier whose type text (the last part of its fan-out gauge, such as
// "*morvantis.Pusher") is not derived correctly from its class, for instance because the class
// moved to another namespace and its gauge keeps the name it had: see `TypeText` and
// `notifier::NotifierTypeText`.
class TypeTexter {
 public:
  virtual ~TypeTexter() = default;
  virtual std::string TypeText() const = 0;
};

// The member's type text: its own `TypeTexter::TypeText` when it has one, else "*" followed by
// the innermost named namespace of its class, "." and the class name ("*morvantis.Pusher" for
// mv::morvantis::Pusher).
std::string TypeText(const types::StoppablePusher& pusher);

class MultiPusher final : public types::StoppablePusher {
 public:
  // Null members are passed over. Builds and registers one gauge per member.
  MultiPusher(std::string wf_name, std::vector<std::shared_ptr<types::StoppablePusher>> pushers,
              metrics::Registries& registries = metrics::ProcessRegistries());
  ~MultiPusher() override = default;
  MultiPusher(const MultiPusher&) = delete;
  MultiPusher& operator=(const MultiPusher&) = delete;

  // Every member gets the batch, also after an earlier one failed; the errors come back as one
  // gathered error.
  base::Status BatchPush(const records::Observations& batch) override;
  // The datasets that at least one member accepts.
  records::Features Features() const override;
  // "MultiPusher-<workflow>".
  std::string Name() const override;
  // Stops every member in order, gathering their errors, and removes the gauges.
  base::Status Stop() override;

  const std::vector<std::shared_ptr<types::StoppablePusher>>& Pushers() const { return pushers_; }
  // The gauge names, in member order.
  std::vector<std::string> GaugeNames() const;

 private:
  const std::vector<std::shared_ptr<types::StoppablePusher>> pushers_;
  const std::string wf_name_;
  metrics::Registries& registries_;
  std::vector<std::shared_ptr<metrics::Gauge>> gauges_;
};

std::shared_ptr<MultiPusher> NewMultiPusher(
    std::string wf_name, std::vector<std::shared_ptr<types::StoppablePusher>> pushers,
    metrics::Registries& registries = metrics::ProcessRegistries());

}  // namespace mv::integration
