// The alerting half of the configuration adaptor: the document's "triggers" become notifiers filed
// by name, and its "thresholds" become threshold definitions filed by name.
//
// The assembly builds both maps once per instance, the notifier map before the pusher map; each
// workflow then takes what its "destinations" and "thresholds" name. `NotifierTable` files one
// factory per trigger type of `config::TriggerKinds` (a type without its row fails to compile).
// Every trigger is tried and each failure gathered, so that one start reports every broken trigger
// at once. Nothing here keeps state or changes the document; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/outputs.h"
#include "internal/agent/workflow_outputs.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "records/rule.h"

namespace mv::agent {

// The window a notifier gets when its trigger gives none (or 0).
inline constexpr std::chrono::minutes kDefaultSuppressionWindow{20};

// The notifier settings of one slack or webhook trigger.
records::TriggerNotificationDef fromTriggerToTriggerNotificationDef(const config::Trigger& trigger);

using NotifierResult = base::Result<std::shared_ptr<types::StoppableNotifier>>;

// The factory of one trigger type: the instance's environment (its tag, configuration id and
// admin client) and the trigger.
using NotifierFactory = NotifierResult (*)(const runtime::EnvironmentPtr& env,
                                           const config::Trigger& trigger);

// Trigger type in lower case -> its factory, one row per type of `config::TriggerKinds`.
using NotifierTable = std::map<std::string, NotifierFactory, std::less<>>;
const NotifierTable& DefaultNotifierTable();

// The notifier of one trigger, by the row of its type in lower case; a type without one is
// "notifier type: %s is not supported" (the type as written).
NotifierResult createNotifier(const runtime::EnvironmentPtr& env, const config::Trigger& trigger);

// Every trigger's notifier under its name. The error, when set, lists one item "failed to create
// notifier: %s. err: %v" per failed trigger; the map then holds the others.
std::pair<NotifierMap, base::Status> GetNotifierMap(const runtime::EnvironmentPtr& env,
                                                    const config::Output& outputs);

using ThresholdMap = std::map<std::string, records::ThresholdDef>;

// Every threshold under its name, its name pattern compiled once (and shared by every workflow
// naming it). A pattern that does not compile cannot pass validation; a document that skipped it
// gets "threshold %s has invalid metric_name_pattern %q. err: %v".
base::Result<ThresholdMap> GetThresholdMap(
    const std::vector<config::AdvancedThreshold>& thresholds);

}  // namespace mv::agent
