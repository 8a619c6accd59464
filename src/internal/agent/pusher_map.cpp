/*
 * Turns configured stream entries into pushers in two stages. A table built once maps each type
 * name to a factory, made by the `RowOf` overload that the compiler picks for that kind.
 * `GetPusherMap` then walks the entries, and for each one `createPusher` reads the features, finds
 * the row and calls it, which ends in the integration's own `FromStream`. Errors travel back as
 * results, so one bad entry does not end the walk.
 */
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
  // The closure owns the inner factory but keeps `format` as a bare pointer, so the text must live
  // as long as the row does; a string literal meets that.
  return [make = std::move(make), format](const records::Features& f,
                                          const runtime::EnvironmentPtr& env,
                                          const config::StreamDestination& e) -> PusherResult {
    auto p = make(f, env, e);
    // An inner error "x" under "invalid elastic config err %v" is returned as "invalid elastic
    // config err x".
    if (!p) return base::Fail(Sprintf(format, p.error()));
    return p;
  };
}

// A row whose pusher reads the stream's record of kind K and what it needs of the instance's
// environment (its tag, its health registry, its configuration id).
template <auto FromStream, typename K>
PusherFactory WithInstance(std::type_identity<K>) {
  // Nothing is captured: `FromStream` is a template argument and the `type_identity` parameter
  // serves only to deduce `K`, so callers spell out just the function.
  return [](const records::Features& f, const runtime::EnvironmentPtr& env,
            const config::StreamDestination& e) -> PusherResult {
    // In the default table this row is filed under `K::kName` and found by the entry's own type,
    // so the record asked for here is the one for that type.
    return FromStream(f, env, e.SettingsOf<K>());
  };
}

// The row of each stream type: a type of `config::StreamKinds` without one fails to compile.
PusherFactory RowOf(std::type_identity<config::AzureStream> k) {
  return WithInstance<azure::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::CloudWatchStream> k) {
  return WithInstance<cloudwatch::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::DatadogStream> k) {
  return WithInstance<datadog::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::ElasticStream> k) {
  // The one row that goes through `Wrapped`; the others hand back the error of their `FromStream`
  // unchanged.
  return Wrapped(WithInstance<elasticsearch::FromStream>(k), "invalid elastic config err %v");
}
PusherFactory RowOf(std::type_identity<config::InfluxDBStream> k) {
  return WithInstance<influxdb::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::KafkaStream> k) {
  return WithInstance<kafka::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::MVPortStream> k) {
  return WithInstance<mvport::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::NewRelicStream> k) {
  return WithInstance<newrelic::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::ScalyrStream> k) {
  return WithInstance<scalyr::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::SplunkStream> k) {
  return WithInstance<splunk::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::SumoLogicStream> k) {
  return WithInstance<sumologic::FromStream>(k);
}
PusherFactory RowOf(std::type_identity<config::WavefrontStream> k) {
  return WithInstance<wavefront::FromStream>(k);
}

}  // namespace

const PusherTable& DefaultPusherTable() {
  // Built on the first call; C++ makes that initialisation happen once even when several threads
  // arrive together, and later calls return the same table.
  static const PusherTable table = [] {
    PusherTable t;
    base::ForEachType<config::StreamKinds>([&]<typename K>(std::type_identity<K> kind) {
      // `emplace` keeps the first row if two kinds share a name, so names must be distinct. They
      // must also be lower case, because `createPusher` searches by `LowerType()`.
      t.emplace(std::string(K::kName), RowOf(kind));
    });
    return t;
  }();
  return table;
}

PusherResult createPusher(const runtime::EnvironmentPtr& env, const config::StreamDestination& e,
                          const PusherTable& table) {
  // `ferr` is a status that is true on success, so `!ferr` is the failure branch and `features` is
  // used only past it.
  auto [features, ferr] = records::NewFeatures(e.Features);
  if (!ferr) return base::Fail(ferr.error());
  const auto row = table.find(e.LowerType());
  if (row == table.end()) {
    // The search uses the lower-case type but the message the written one: an unknown "Foo" is
    // looked up as "foo" and reported as "Foo".
    return base::Fail(Sprintf("Unknown pusher type config error %s", e.Type));
  }
  return row->second(features, env, e);
}

std::pair<PusherMap, base::Status> GetPusherMap(const runtime::EnvironmentPtr& env,
                                                const config::Output& outputs,
                                                std::shared_ptr<types::StoppablePusher> backend,
                                                const PusherTable& table) {
  PusherMap pushers;
  base::MultiError errs;
  for (const auto& entry : outputs.Streams) {
    auto p = createPusher(env, entry, table);
    if (!p) {
      errs.Append(
          base::Error(Sprintf("failed to create pusher: %s. err: %v", entry.Type, p.error())));
      // The failed entry leaves no key in the map, so `SelectPushers` later skips its name as it
      // does an unknown one.
      continue;
    }
    // Assignment lets a later entry with the same name replace the earlier one.
    pushers[entry.Name] = std::move(*p);
  }
  if (!backend) backend = runtime::OrEmpty(env)->pusher;
  // Filed after the loop, so a stream that was given the reserved name is replaced by the backend
  // pusher.
  pushers[std::string(records::kBackendPusherName)] = std::move(backend);
  return {std::move(pushers), errs.ErrorOrNil()};
}

}  // namespace mv::agent
