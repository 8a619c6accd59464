// The output half of the configuration adaptor: the document's "streams" become running stream
// pushers filed by name, and the instance's backend pusher is filed under the reserved name.
//
// The assembly builds the map once per instance, after the notifier map; each workflow then
// picks the pushers its "destinations" name. `DefaultPusherTable` files one factory per stream
// type; a new type adds one row there. The rows are written out rather than registered from the
// integrations' static initialisers, which the linker drops when nothing else in their library is
// used. Tests pass a table of their own. Every stream is tried and each failure gathered. Nothing
// here keeps state or changes the document; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

namespace mv::agent {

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

// The factory of one stream type: the stream's features (already read), the instance's tag and
// the entry, from which it reads the keys its type uses.
using PusherFactory = std::function<PusherResult(
    const types::Features& features, const std::string& tag, const config::StreamDestination& e)>;

// Stream type in lower case -> its factory.
using PusherTable = std::map<std::string, PusherFactory, std::less<>>;

// The constructors behind the "kafka" and "mvport" rows, after the entry has been read into
// their arguments; tests record what they are given.
using KafkaPusherFn = std::function<PusherResult(
    const types::Features& features, const std::vector<std::string>& brokers,
    const std::string& topic, const tlsext::Config& tls, const std::optional<KafkaSASL>& sasl)>;
using MVPortPusherFn = std::function<PusherResult(const types::Features& features,
                                                  const std::vector<MVPortOption>& options)>;

// The "kafka" row: the brokers from the endpoint (their error as it is), the SASL mechanism
// "PLAIN" when none is named, the "tls" block; a failure of `make` reads "failed to initialize
// kafka pusher. err: %v".
PusherFactory KafkaFromStream(KafkaPusherFn make);
// The "mvport" row: a TCP option when both host and port are set, then an HTTP option for a
// non-empty endpoint.
PusherFactory MVPortFromStream(MVPortPusherFn make);

// One row per stream type: "azure", "kafka", "mvport", "scalyr", "splunk", "datadog", "elastic",
// "influxdb", "newrelic", "sumologic", "wavefront" and "cloudwatch". "elastic" and "influxdb"
// failures read "invalid elastic config err %v" and "invalid influxdb config err %v".
const PusherTable& DefaultPusherTable();

// The entry's "tls" block copied field by field, or an empty record when it has none.
tlsext::Config TLSSettings(const config::StreamDestination& entry);

// The brokers of a Kafka "endpoint": split at ",", trimmed, empty parts dropped, order kept. None
// left: "Invalid kafka config, no valid broker found in Kafka endpoint: %q".
base::Result<std::vector<std::string>> parseKafkaEndpoint(const std::string& endpoint);

// The pusher of one stream: the features first (their error is returned as it is), then the row
// of the type in lower case; a type without one is "Unknown pusher type config error %s" (the
// type as written).
PusherResult createPusher(const std::string& tag, const config::StreamDestination& entry,
                          const PusherTable& table = DefaultPusherTable());

// Every stream's pusher under its name, then the backend pusher under `config::kBackendPusherName`
// (also when some failed): `backend`, or the runtime context's when that is null. The error, when
// set, lists one item "failed to create pusher: %s. err: %v" per failed stream; the map then holds
// the others.
std::pair<config::PusherMap, base::Status> GetPusherMap(
    const std::string& tag, const config::Output& outputs,
    std::shared_ptr<types::StoppablePusher> backend = nullptr,
    const PusherTable& table = DefaultPusherTable());

}  // namespace mv::agent
