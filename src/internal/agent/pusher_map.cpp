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

template <typename P>
PusherResult Stoppable(base::Result<std::shared_ptr<P>> made) {
  if (!made) return base::Fail(made.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*made));
}

// A row whose failures the map reports under `format` ("... err %v").
PusherFactory Wrapped(PusherFactory make, const char* format) {
  return [make = std::move(make), format](const types::Features& f, const std::string& tag,
                                          const config::StreamDestination& e) -> PusherResult {
    auto p = make(f, tag, e);
    if (!p) return base::Fail(Sprintf(format, p.error()));
    return p;
  };
}

PusherResult NewInfluxDBPusher(const types::Features& f, const std::string& tag,
                               const config::StreamDestination& e) {
  auto p = influxdb::NewPusher(f, tag, e.Endpoint, e.Port, e.DB, TLSSettings(e), e.Token,
                               e.HTTPUsername, e.HTTPPassword);
  // The pusher's error already reads "invalid influxdb config err ...", which the row adds.
  if (!p && p.error().cause() != nullptr) return base::Fail(*p.error().cause());
  return Stoppable(std::move(p));
}

PusherResult NewKafkaPusher(const types::Features& f, const std::vector<std::string>& brokers,
                            const std::string& topic, const tlsext::Config& tls,
                            const std::optional<KafkaSASL>& s) {
  std::optional<integration::SASLConfig> sasl;
  if (s) sasl = integration::SASLConfig{s->Username, s->Password, s->Mechanism};
  return Stoppable(integration::NewKafkaPusher(f, brokers, topic, tls, sasl));
}

PusherResult NewMVPortPusher(const types::Features& f, const std::vector<MVPortOption>& options) {
  std::vector<integration::mvport::Option> opts;
  for (const MVPortOption& o : options) {
    if (o.kind == MVPortOption::Kind::kTCP) {
      opts.push_back(integration::mvport::WithTCPEndpoint(o.host, o.port));
    } else {
      opts.push_back(integration::mvport::WithHTTPEndpoint(o.endpoint));
    }
  }
  return Stoppable(integration::mvport::NewPusher(f, opts));
}

}  // namespace

PusherFactory KafkaFromStream(KafkaPusherFn make) {
  return [make = std::move(make)](const types::Features& features, const std::string&,
                                  const config::StreamDestination& e) -> PusherResult {
    std::optional<KafkaSASL> sasl;
    if (e.SASL) {
      sasl = KafkaSASL{e.SASL->Username, e.SASL->Password, e.SASL->Mechanism.value_or("PLAIN")};
    }
    auto brokers = parseKafkaEndpoint(e.Endpoint);
    if (!brokers) return base::Fail(brokers.error());
    auto p = make(features, *brokers, e.Topic, TLSSettings(e), sasl);
    if (!p) return base::Fail(Sprintf("failed to initialize kafka pusher. err: %v", p.error()));
    return p;
  };
}

PusherFactory MVPortFromStream(MVPortPusherFn make) {
  return [make = std::move(make)](const types::Features& features, const std::string&,
                                  const config::StreamDestination& e) -> PusherResult {
    std::vector<MVPortOption> options;
    if (e.Port > 0 && !e.Host.empty()) {
      options.push_back({MVPortOption::Kind::kTCP, e.Host, e.Port, ""});
    }
    if (!e.Endpoint.empty()) options.push_back({MVPortOption::Kind::kHTTP, "", 0, e.Endpoint});
    return make(features, options);
  };
}

const PusherTable& DefaultPusherTable() {
  static const PusherTable table = {
      {"azure", azure::FromStream},
      {"kafka", KafkaFromStream(NewKafkaPusher)},
      {"mvport", MVPortFromStream(NewMVPortPusher)},
      {"scalyr", scalyr::FromStream},
      {"splunk", splunk::FromStream},
      {"datadog", datadog::FromStream},
      {"elastic", Wrapped(elasticsearch::FromStream, "invalid elastic config err %v")},
      {"influxdb", Wrapped(NewInfluxDBPusher, "invalid influxdb config err %v")},
      {"newrelic", newrelic::FromStream},
      {"sumologic", sumologic::FromStream},
      {"wavefront", wavefront::FromStream},
      {"cloudwatch", cloudwatch::FromStream},
  };
  return table;
}

tlsext::Config TLSSettings(const config::StreamDestination& entry) {
  tlsext::Config c;
  if (!entry.TLS) return c;
  const config::TLS& t = *entry.TLS;
  c.DisableVerify = t.DisableVerify;
  c.CAFile = t.CAFile;
  c.CAPath = t.CAPath;
  c.CRTFile = t.CRTFile;
  c.KeyFile = t.KeyFile;
  c.KeyPassword = t.KeyPassword;
  c.ClientAuthType = t.ClientAuthType;
  return c;
}

base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint) {
  std::vector<std::string> brokers;
  size_t start = 0;
  while (start <= endpoint.size()) {
    size_t comma = endpoint.find(',', start);
    if (comma == std::string::npos) comma = endpoint.size();
    std::string_view part(endpoint.data() + start, comma - start);
    const auto first = part.find_first_not_of(" \t\n\r\v\f");
    if (first != std::string_view::npos) {
      const auto last = part.find_last_not_of(" \t\n\r\v\f");
      brokers.emplace_back(part.substr(first, last - first + 1));
    }
    start = comma + 1;
  }
  if (brokers.empty()) {
    return base::Fail(
        Sprintf("Invalid kafka config, no valid broker found in Kafka endpoint: %q", endpoint));
  }
  return brokers;
}

PusherResult createPusher(const std::string& tag, const config::StreamDestination& e,
                          const PusherTable& table) {
  auto [features, ferr] = types::NewFeatures(e.Features);
  if (!ferr) return base::Fail(ferr.error());
  const auto row = table.find(e.LowerType());
  if (row == table.end()) {
    return base::Fail(Sprintf("Unknown pusher type config error %s", e.Type));
  }
  return row->second(features, tag, e);
}

std::pair<config::PusherMap, base::Status> GetPusherMap(
    const std::string& tag, const config::Output& outputs,
    std::shared_ptr<types::StoppablePusher> backend, const PusherTable& table) {
  config::PusherMap pushers;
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
  pushers[std::string(config::kBackendPusherName)] = std::move(backend);
  return {std::move(pushers), errs.ErrorOrNil()};
}

}  // namespace mv::agent
