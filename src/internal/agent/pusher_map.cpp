#include "internal/agent/pusher_map.h"

#include "base/sprintf.h"
#include "internal/integration/azure/pusher.h"
#include "internal/integration/cloudwatch/pusher.h"
#include "internal/integration/datadog/pusher.h"
#include "internal/integration/elasticsearch/pusher.h"
#include "internal/integration/influxdb/pusher.h"
#include "internal/integration/kafka/kafka_pusher.h"
#include "internal/integration/mvport/pusher.h"
#include "internal/integration/newrelic/pusher.h"
#include "internal/integration/scalyr/pusher.h"
#include "internal/integration/splunk/pusher.h"
#include "internal/integration/sumologic/pusher.h"
#include "internal/integration/wavefront/pusher.h"
#include "internal/runtime/runtime.h"

namespace mv::agent {
namespace {

using base::Sprintf;

// A row whose failures the map reports under `format` ("... err %v").
PusherFactory Wrapped(PusherFactory make, const char* format) {
  return [make = std::move(make), format](const records::Features& f, const std::string& tag,
                                          const config::StreamDestination& e) -> PusherResult {
    auto p = make(f, tag, e);
    if (!p) return base::Fail(Sprintf(format, p.error()));
    return p;
  };
}

}  // namespace

const PusherTable& DefaultPusherTable() {
  static const PusherTable table = {
      {"azure", azure::FromStream},
      {"kafka", kafka::FromStream},
      {"mvport", mvport::FromStream},
      {"scalyr", scalyr::FromStream},
      {"splunk", splunk::FromStream},
      {"datadog", datadog::FromStream},
      {"elastic", Wrapped(elasticsearch::FromStream, "invalid elastic config err %v")},
      {"influxdb", influxdb::FromStream},
      {"newrelic", newrelic::FromStream},
      {"sumologic", sumologic::FromStream},
      {"wavefront", wavefront::FromStream},
      {"cloudwatch", cloudwatch::FromStream},
  };
  return table;
}

PusherResult createPusher(const std::string& tag, const config::StreamDestination& e,
                          const PusherTable& table) {
  auto [features, ferr] = records::NewFeatures(e.Features);
  if (!ferr) return base::Fail(ferr.error());
  const auto row = table.find(e.LowerType());
  if (row == table.end()) {
    return base::Fail(Sprintf("Unknown pusher type config error %s", e.Type));
  }
  return row->second(features, tag, e);
}

std::pair<PusherMap, base::Status> GetPusherMap(const std::string& tag,
                                                const config::Output& outputs,
                                                std::shared_ptr<types::StoppablePusher> backend,
                                                const PusherTable& table) {
  PusherMap pushers;
  base::MultiError errs;
  for (const auto& entry : outputs.Streams) {
    auto p = createPusher(tag, entry, table);
    if (!p) {
      errs.Append(
          base::Error(Sprintf("failed to create pusher: %s. err: %v", entry.Type, p.error())));
      continue;
    }
    pushers[entry.Name] = std::move(*p);
  }
  if (!backend) backend = runtime::MVPusher();
  pushers[std::string(records::kBackendPusherName)] = std::move(backend);
  return {std::move(pushers), errs.ErrorOrNil()};
}

}  // namespace mv::agent
