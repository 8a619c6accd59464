/*
 * Turns each configured stream into a pusher and files it in a map by stream name. `GetPusherMap`
 * walks the streams and hands each to `createPusher`, which parses the features, picks a
 * constructor by the lower-cased type and calls it through the `PusherConstructors` table; kafka
 * and mvport entries are first reduced to plain arguments. Errors travel back as results, some
 * gaining a prefix on the way, and one failed stream does not stop the others. The only shared
 * state is the default constructor table, built on first use and constant from then on.
 */
#include "internal/discover/pusher_map.h"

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

namespace mv::discover {
namespace {

using base::Sprintf;

// A bad endpoint is reported with the parser's own message, before any constructor runs; only a
// constructor failure gets the "failed to initialize kafka pusher" prefix.
PusherResult createKafkaPusher(const types::Features& features, const config::StreamDestination& e,
                               const PusherConstructors& ctors) {
  std::optional<KafkaSASL> sasl;
  if (e.SASL) {
    // Only a missing mechanism becomes "PLAIN". One written as an empty string stays empty,
    // because `value_or` replaces absent values, not empty ones.
    sasl = KafkaSASL{e.SASL->Username, e.SASL->Password, e.SASL->Mechanism.value_or("PLAIN")};
  }
  auto brokers = parseKafkaEndpoint(e.Endpoint);
  if (!brokers) return base::Fail(brokers.error());
  auto p = ctors.kafka(features, *brokers, e.Topic, TLSSettings(e), sasl);
  if (!p) return base::Fail(Sprintf("failed to initialize kafka pusher. err: %v", p.error()));
  return p;
}

PusherResult createMVPortPusher(const types::Features& features, const config::StreamDestination& e,
                                const PusherConstructors& ctors) {
  std::vector<MVPortOption> options;
  // TCP needs both a host and a port above zero; one without the other adds no option and raises
  // no error here.
  if (e.Port > 0 && !e.Host.empty()) {
    options.push_back({MVPortOption::Kind::kTCP, e.Host, e.Port, ""});
  }
  // Not an alternative to the TCP branch: an entry with host, port and endpoint yields two
  // options, TCP first. With none of them the constructor receives an empty list.
  if (!e.Endpoint.empty()) options.push_back({MVPortOption::Kind::kHTTP, "", 0, e.Endpoint});
  return ctors.mvport(features, options);
}

// Rewraps a result holding a concrete pusher as one holding the `StoppablePusher` interface. The
// two result types are distinct, so the pointer is moved out and converted by hand; an error
// passes through unchanged.
template <typename P>
PusherResult Stoppable(base::Result<std::shared_ptr<P>> made) {
  if (!made) return base::Fail(made.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*made));
}

// `format` needs exactly one verb, which takes the error. A success is returned untouched.
PusherResult Wrapped(PusherResult p, const char* format) {
  if (!p) return base::Fail(Sprintf(format, p.error()));
  return p;
}

}  // namespace

const PusherConstructors& DefaultPusherConstructors() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // reference returned stays valid for later callers, including the default arguments of
  // `createPusher` and `GetPusherMap`.
  static const PusherConstructors ctors = [] {
    PusherConstructors c;
    c.azure = azure::FromStream;
    c.scalyr = scalyr::FromStream;
    c.splunk = splunk::FromStream;
    c.datadog = datadog::FromStream;
    c.elastic = elasticsearch::FromStream;
    c.influxdb = [](const types::Features& f, const std::string& tag,
                    const config::StreamDestination& e) -> PusherResult {
      auto p = influxdb::NewPusher(f, tag, e.Endpoint, e.Port, e.DB, TLSSettings(e), e.Token,
                                   e.HTTPUsername, e.HTTPPassword);
      // The pusher's error already reads "invalid influxdb config err ...", which the map adds.
      if (!p && p.error().cause() != nullptr) return base::Fail(*p.error().cause());
      // A failure that carries no cause also arrives here and is passed on as it is.
      return Stoppable(std::move(p));
    };
    c.newrelic = newrelic::FromStream;
    c.sumologic = sumologic::FromStream;
    c.wavefront = wavefront::FromStream;
    c.cloudwatch = cloudwatch::FromStream;
    c.kafka = [](const types::Features& f, const std::vector<std::string>& brokers,
                 const std::string& topic, const tlsext::Config& tls,
                 const std::optional<KafkaSASL>& s) -> PusherResult {
      std::optional<integration::SASLConfig> sasl;
      // An absent `s` leaves `sasl` absent too, so "no SASL" survives the change of type. The
      // values are matched by position, so their order matters.
      if (s) sasl = integration::SASLConfig{s->Username, s->Password, s->Mechanism};
      return Stoppable(integration::NewKafkaPusher(f, brokers, topic, tls, sasl));
    };
    c.mvport = [](const types::Features& f,
                  const std::vector<MVPortOption>& options) -> PusherResult {
      std::vector<integration::mvport::Option> opts;
      // Keeps the order of the options. Whatever is not `kTCP` is taken as HTTP, so a further kind
      // would need its own branch.
      for (const MVPortOption& o : options) {
        if (o.kind == MVPortOption::Kind::kTCP) {
          opts.push_back(integration::mvport::WithTCPEndpoint(o.host, o.port));
        } else {
          opts.push_back(integration::mvport::WithHTTPEndpoint(o.endpoint));
        }
      }
      return Stoppable(integration::mvport::NewPusher(f, opts));
    };
    return c;
  }();
  return ctors;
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

// For "a:1, ,b:2" the parts are "a:1", " " and "b:2"; the blank one is dropped and the result is
// {"a:1", "b:2"}.
base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint) {
  std::vector<std::string> brokers;
  size_t start = 0;
  // The loop ends because the last part sets `comma` to the size, which makes `start` size + 1.
  // With `<=`, an empty endpoint or a trailing comma gives one more empty part, which is dropped
  // below.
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
                          const PusherConstructors& ctors) {
  auto [features, ferr] = types::NewFeatures(e.Features);
  // A status tests true on success, so `!ferr` is the failure path.
  if (!ferr) return base::Fail(ferr.error());
  const std::string type = e.LowerType();
  if (type == "azure") return ctors.azure(features, tag, e);
  if (type == "kafka") return createKafkaPusher(features, e, ctors);
  if (type == "mvport") return createMVPortPusher(features, e, ctors);
  if (type == "scalyr") return ctors.scalyr(features, tag, e);
  if (type == "splunk") return ctors.splunk(features, tag, e);
  if (type == "datadog") return ctors.datadog(features, tag, e);
  if (type == "elastic") {
    // The prefix is added here rather than in the table, so constructors supplied by a caller get
    // it as well.
    return Wrapped(ctors.elastic(features, tag, e), "invalid elastic config err %v");
  }
  if (type == "influxdb") {
    return Wrapped(ctors.influxdb(features, tag, e), "invalid influxdb config err %v");
  }
  if (type == "newrelic") return ctors.newrelic(features, tag, e);
  if (type == "sumologic") return ctors.sumologic(features, tag, e);
  if (type == "wavefront") return ctors.wavefront(features, tag, e);
  if (type == "cloudwatch") return ctors.cloudwatch(features, tag, e);
  return base::Fail(Sprintf("Unknown pusher type config error %s", e.Type));
}

std::pair<config::PusherMap, base::Status> GetPusherMap(
    const std::string& tag, const config::Output& outputs,
    std::shared_ptr<types::StoppablePusher> backend, const PusherConstructors& ctors) {
  config::PusherMap pushers;
  base::MultiError errs;
  for (const auto& entry : outputs.Streams) {
    auto p = createPusher(tag, entry, ctors);
    if (!p) {
      errs.Append(
          base::Error(Sprintf("failed to create pusher: %s. err: %v", entry.Type, p.error())));
      // The failed stream's name stays out of the map rather than pointing at a null pusher.
      continue;
    }
    // Assignment through the key means that of two streams with the same name the later one that
    // succeeds replaces the earlier, without an error.
    pushers[entry.Name] = std::move(*p);
  }
  if (!backend) backend = runtime::MVPusher();
  // Filed after the streams on purpose: a stream that uses the reserved name is replaced by the
  // backend pusher.
  pushers[std::string(config::kBackendPusherName)] = std::move(backend);
  return {std::move(pushers), errs.ErrorOrNil()};
}

}  // namespace mv::discover
