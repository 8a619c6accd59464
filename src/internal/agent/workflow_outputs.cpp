/*
 * Resolves the names a workflow lists against maps built beforehand. Pushers and notifiers share
 * one list of destinations, so each selector takes the names its own map holds and passes over the
 * rest without an error. `GetPusher` and `GetNotifier` give the selection to the caller's fan-out,
 * even when it is empty.
 */
#include "internal/agent/workflow_outputs.h"

#include <utility>

#include "records/enums.h"

namespace mv::agent {

std::vector<std::shared_ptr<types::StoppablePusher>> SelectPushers(
    const config::WorkflowConfig& workflow, const PusherMap& pushers) {
  std::vector<std::shared_ptr<types::StoppablePusher>> out;
  for (const std::string& name : workflow.Destinations) {
    // A name listed twice is added twice, and both elements share one pusher.
    if (auto it = pushers.find(name); it != pushers.end()) out.push_back(it->second);
  }
  if (auto it = pushers.find(std::string(records::kBackendPusherName)); it != pushers.end()) {
    out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<types::StoppablePusher> GetPusher(const config::WorkflowConfig& workflow,
                                                  const std::string& name, const PusherMap& pushers,
                                                  const PusherFanOut& fan_out) {
  return fan_out(name, SelectPushers(workflow, pushers));
}

std::vector<std::shared_ptr<types::StoppableNotifier>> SelectNotifiers(
    const config::WorkflowConfig& workflow, const NotifierMap& notifiers) {
  std::vector<std::shared_ptr<types::StoppableNotifier>> out;
  for (const std::string& name : workflow.Destinations) {
    if (auto it = notifiers.find(name); it != notifiers.end()) out.push_back(it->second);
  }
  return out;
}

base::Result<std::shared_ptr<types::StoppableNotifier>> GetNotifier(
    const config::WorkflowConfig& workflow, const std::string& name, const NotifierMap& notifiers,
    types::EventManager* events, const NotifierFanOut& fan_out) {
  // `events` is passed on unexamined, so null reaches the fan-out as null.
  return fan_out(name, SelectNotifiers(workflow, notifiers), events);
}

std::vector<records::ThresholdDef> GetThresholdDefs(
    const config::WorkflowConfig& workflow,
    const std::map<std::string, records::ThresholdDef>& defs) {
  std::vector<records::ThresholdDef> out;
  for (const std::string& name : workflow.Thresholds) {
    // The definition is copied, so the result does not depend on `defs` staying alive.
    if (auto it = defs.find(name); it != defs.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace mv::agent
