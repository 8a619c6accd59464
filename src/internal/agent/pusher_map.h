// The output half of the configuration adaptor: the document's "streams" become running stream
// pushers filed by name, and the instance's backend pusher is filed under the reserved name.
//
// The assembly builds the map once per instance, after the notifier map; each workflow then
// picks the pushers its "destinations" name. `DefaultPusherTable` files one factory per stream
// type of `config::StreamKinds`: a type there without its row (a `RowOf` overload in
// pusher_map.cpp) fails to compile. The rows are written out rather than registered from the
// integrations' static initialisers, which the linker drops when nothing else in their library is
// used. Tests pass a table of their own. Every stream is tried and each failure gathered. Nothing
// here keeps state or changes the document; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/outputs.h"
#include "internal/agent/workflow_outputs.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "records/features.h"

namespace mv::agent {

using PusherResult = base::Result<std::shared_ptr<types::StoppablePusher>>;

// The factory of one stream type: the stream's features (already read), the instance's
// environment (its tag; its health registry, where the pusher reports; its configuration id for
// the kinds that send it) and the entry, whose record of its type (`SettingsOf`) holds the keys
// the type reads.
using PusherFactory = std::function<PusherResult(const records::Features& features,
                                                 const runtime::EnvironmentPtr& env,
                                                 const config::StreamDestination& e)>;

// Stream type in lower case -> its factory.
using PusherTable = std::map<std::string, PusherFactory, std::less<>>;

// One row per stream type of `config::StreamKinds` under its name, each the kind's own
// `FromStream` given the entry's record of that kind. "elastic" failures read "invalid elastic
// config err %v", "influxdb" ones "invalid influxdb config err %v" (the kind's own wording) and
// "kafka" construction failures "failed to initialize kafka pusher. err: %v".
const PusherTable& DefaultPusherTable();

// The pusher of one stream: the features first (their error is returned as it is), then the row
// of the type in lower case; a type without one is "Unknown pusher type config error %s" (the
// type as written).
PusherResult createPusher(const runtime::EnvironmentPtr& env,
                          const config::StreamDestination& entry,
                          const PusherTable& table = DefaultPusherTable());

// Every stream's pusher under its name, then the backend pusher under `records::kBackendPusherName`
// (also when some failed): `backend`, or the environment's when that is null. The error, when
// set, lists one item "failed to create pusher: %s. err: %v" per failed stream; the map then holds
// the others.
std::pair<PusherMap, base::Status> GetPusherMap(
    const runtime::EnvironmentPtr& env, const config::Output& outputs,
    std::shared_ptr<types::StoppablePusher> backend = nullptr,
    const PusherTable& table = DefaultPusherTable());

}  // namespace mv::agent
