// The output half of the configuration adaptor: the document's "streams" become running stream
// pushers filed by name, and the instance's backend pusher is filed under the reserved name.
//
// The agent assembly builds the map once per instance, after the notifier map; each workflow then
// picks the pushers its "destinations" name. Which pusher a stream type gets, and from which keys,
// is fixed here; the pushers themselves are built by `PusherConstructors`, one entry per type, which
// tests replace. Every
// stream is tried and each failure gathered. Nothing here keeps state or changes the document;
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/outputs.h"
#include "internal/types/interfaces.h"
#include "internal/types/observation.h"
#include "pkg/tlsext/tls.h"

namespace mv::discover {

// Kafka SASL settings; an empty mechanism means no SASL.
struct KafkaSASL {
  std::string Username;
  std::string Password;
  std::string Mechanism;
  friend bool operator==(const KafkaSASL&, const KafkaSASL&) = default;
};

// One option of the mvport pusher, in the order the pusher applies them.
struct MVPortOption {
  enum class Kind { kTCP, kHTTP } kind;
  std::string host;      // kTCP
  uint64_t port = 0;     // kTCP
  std::string endpoint;  // kHTTP
};

using PusherResult = base::Result<std::shared_ptr<types::StoppablePusher>>;
// The pushers that take the tag and read their keys from the entry itself.
using EntryPusherFn = std::function<PusherResult(
    const types::Features& features, const std::string& tag, const config::StreamDestination& e)>;
using KafkaPusherFn = std::function<PusherResult(
    const types::Features& features, const std::vector<std::string>& brokers,
    const std::string& topic, const tlsext::Config& tls, const std::optional<KafkaSASL>& sasl)>;
using MVPortPusherFn = std::function<PusherResult(const types::Features& features,
                                                  const std::vector<MVPortOption>& options)>;

// One constructor per stream type. The argument lists follow the table of keys each type uses:
// "splunk" and "influxdb" read their TLS settings with `TLSSettings`, "elastic" and "cloudwatch"
// their endpoint and destination keys from the entry.
struct PusherConstructors {
  EntryPusherFn azure, scalyr, splunk, datadog, elastic, influxdb, newrelic, sumologic, wavefront,
      cloudwatch;
  KafkaPusherFn kafka;
  MVPortPusherFn mvport;
};

// The pushers of every stream type.
const PusherConstructors& DefaultPusherConstructors();

// The entry's "tls" block copied field by field, or an empty record when it has none.
tlsext::Config TLSSettings(const config::StreamDestination& entry);

// The brokers of a Kafka "endpoint": split at ",", trimmed, empty parts dropped, order kept. None
// left: "Invalid kafka config, no valid broker found in Kafka endpoint: %q".
base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint);

// The pusher of one stream: the features first (their error is returned as it is), then the type
// in lower case; an unknown type is "Unknown pusher type config error %s" (the type as written).
PusherResult createPusher(const std::string& tag, const config::StreamDestination& entry,
                          const PusherConstructors& ctors = DefaultPusherConstructors());

// Every stream's pusher under its name, then the backend pusher under `config::kBackendPusherName`
// (also when some failed): `backend`, or the runtime context's when that is null. The error, when
// set, lists one item "failed to create pusher: %s. err: %v" per failed stream; the map then holds
// the others.
std::pair<config::PusherMap, base::Status> GetPusherMap(
    const std::string& tag, const config::Output& outputs,
    std::shared_ptr<types::StoppablePusher> backend = nullptr,
    const PusherConstructors& ctors = DefaultPusherConstructors());

}  // namespace mv::discover
