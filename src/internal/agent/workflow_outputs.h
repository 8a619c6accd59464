// The outputs and thresholds of one workflow, picked by name from what the agent instance built:
// the maps of stream pushers and trigger notifiers, the fan-outs that hand a workflow's batches
// and alerts to each of its outputs, and the look-ups over a workflow's "destinations" and
// "thresholds".
//
// Used by the instance while it builds its workflows. The look-ups only read their arguments
// and may run on several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/outputs.h"
#include "internal/types/interfaces.h"
#include "records/rule.h"

namespace mv::agent {

// The stream pushers and trigger notifiers an instance builds, by output name; the backend
// pusher is kept under `records::kBackendPusherName`. Outputs are shared by every workflow
// naming them.
using PusherMap = std::map<std::string, std::shared_ptr<types::StoppablePusher>>;
using NotifierMap = std::map<std::string, std::shared_ptr<types::StoppableNotifier>>;
// The fan-outs that hand one workflow's batches and alerts to each of its outputs in order.
using PusherFanOut = std::function<std::shared_ptr<types::StoppablePusher>(
    const std::string& workflow, std::vector<std::shared_ptr<types::StoppablePusher>> pushers)>;
using NotifierFanOut = std::function<base::Result<std::shared_ptr<types::StoppableNotifier>>(
    const std::string& workflow, std::vector<std::shared_ptr<types::StoppableNotifier>> notifiers,
    types::EventManager* events)>;

// The pushers of the workflow's `Destinations` that `pushers` holds, in order (triggers and
// unknown names skipped), then the backend pusher when there is one: the backend is always the
// last.
std::vector<std::shared_ptr<types::StoppablePusher>> SelectPushers(
    const config::WorkflowConfig& workflow, const PusherMap& pushers);
// The fan-out over `SelectPushers`, made by `fan_out` under the name `name`.
std::shared_ptr<types::StoppablePusher> GetPusher(const config::WorkflowConfig& workflow,
                                                  const std::string& name, const PusherMap& pushers,
                                                  const PusherFanOut& fan_out);
// The notifiers of the workflow's `Destinations` that `notifiers` holds, in order.
std::vector<std::shared_ptr<types::StoppableNotifier>> SelectNotifiers(
    const config::WorkflowConfig& workflow, const NotifierMap& notifiers);
// The fan-out over `SelectNotifiers` under the name `name`; its result and error are returned
// as they are.
base::Result<std::shared_ptr<types::StoppableNotifier>> GetNotifier(
    const config::WorkflowConfig& workflow, const std::string& name, const NotifierMap& notifiers,
    types::EventManager* events, const NotifierFanOut& fan_out);
// The definitions of the workflow's `Thresholds` in order; names without a definition are
// skipped.
std::vector<records::ThresholdDef> GetThresholdDefs(
    const config::WorkflowConfig& workflow,
    const std::map<std::string, records::ThresholdDef>& defs);

}  // namespace mv::agent
