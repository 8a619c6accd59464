// The stream types and trigger types of "outputs", each described once: its name (its "type",
// compared in lower case), for a stream type the record of the keys it reads, and, where it has
// them, the checks its settings must pass.
//
// `StreamKinds` and `TriggerKinds` list every type. Validation accepts exactly these names, and
// the agent's factory tables (internal/agent/pusher_map.cpp, notifier_map.cpp) answer with one
// row for each kind of the list, so that a type added here fails to compile until its factory is
// written. A stream entry (`StreamDestination`, outputs.h) holds the record of its type; its
// pusher reads that record alone. The keys of a trigger are read from the entry (`Trigger`),
// which every trigger type shares.
//
// Constant descriptions and plain records; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/type_list.h"
#include "config/inputs.h"

namespace mv::config {

struct SASL {
  static constexpr std::string_view kTypeName = "config.SASL";
  std::string Username;
  std::string Password;                  // a secret: no text form of the record shows it
  std::optional<std::string> Mechanism;  // "PLAIN" when absent

  template <typename V>
  void Visit(V& v) {
    v.Field("username", Username);
    v.Field("password", Password);
    v.Field("mechanism", Mechanism);
  }
  friend bool operator==(const SASL&, const SASL&) = default;
};

// Each stream type below is also the record of the keys it reads: `Visit` lists them (a key may
// be read by several types, each with a field of its own, of the same value type).

struct AzureStream {
  static constexpr std::string_view kName = "azure";
  std::string Endpoint;
  std::string APIKey;  // a secret

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("api_key", APIKey);
  }
  friend bool operator==(const AzureStream&, const AzureStream&) = default;
};

struct CloudWatchStream {
  static constexpr std::string_view kName = "cloudwatch";
  std::string Region;
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  bool AllowLabelOverride = false;
  bool AutoCreate = false;
  bool AutoConfigure = false;

  // A configured group and stream (one of name and prefix), or auto-configuration with only a
  // region.
  static base::Status Check(const CloudWatchStream& stream);

  template <typename V>
  void Visit(V& v) {
    v.Field("region", Region);
    v.Field("log_group_name", LogGroupName);
    v.Field("log_stream_name", LogStreamName);
    v.Field("log_stream_prefix", LogStreamPrefix);
    v.Field("allow_label_override", AllowLabelOverride);
    v.Field("auto_create", AutoCreate);
    v.Field("auto_configure", AutoConfigure);
  }
  friend bool operator==(const CloudWatchStream&, const CloudWatchStream&) = default;
};

// The keys of a stream type that sends with an API key to its log and metric intake hosts.
struct KeyAndIntakeHosts {
  std::string APIKey;  // a secret
  std::string LogIngestionHost;
  std::string MetricIngestionHost;

  template <typename V>
  void Visit(V& v) {
    v.Field("api_key", APIKey);
    v.Field("log_host", LogIngestionHost);
    v.Field("metric_host", MetricIngestionHost);
  }
  friend bool operator==(const KeyAndIntakeHosts&, const KeyAndIntakeHosts&) = default;
};

// The keys of a stream type that sends to its endpoint alone.
struct EndpointOnly {
  std::string Endpoint;

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
  }
  friend bool operator==(const EndpointOnly&, const EndpointOnly&) = default;
};

struct DatadogStream : KeyAndIntakeHosts {
  static constexpr std::string_view kName = "datadog";
};

struct ElasticStream {
  static constexpr std::string_view kName = "elastic";
  std::string Token;  // a secret
  std::string CloudID;
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;  // a secret
  std::string Index;

  // Exactly one of a cloud id and an address list.
  static base::Status Check(const ElasticStream& stream);

  template <typename V>
  void Visit(V& v) {
    v.Field("token", Token);
    v.Field("cloud_id", CloudID);
    v.Field("address", Addresses);
    v.Field("user", Username);
    v.Field("password", Password);
    v.Field("index", Index);
  }
  friend bool operator==(const ElasticStream&, const ElasticStream&) = default;
};

struct InfluxDBStream {
  static constexpr std::string_view kName = "influxdb";
  std::string Endpoint;
  std::string Token;  // a secret
  std::optional<config::TLS> TLS;
  std::string DB;
  std::string HTTPUsername;
  std::string HTTPPassword;  // a secret
  uint64_t Port = 0;

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("token", Token);
    v.Field("tls", TLS);
    v.Field("db", DB);
    v.Field("http_user", HTTPUsername);
    v.Field("http_password", HTTPPassword);
    v.Field("port", Port);
  }
  friend bool operator==(const InfluxDBStream&, const InfluxDBStream&) = default;
};

struct KafkaStream {
  static constexpr std::string_view kName = "kafka";
  std::string Endpoint;  // the brokers, separated by commas
  std::optional<config::TLS> TLS;
  std::string Topic;
  std::optional<config::SASL> SASL;

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("tls", TLS);
    v.Field("topic", Topic);
    v.Field("sasl", SASL);
  }
  friend bool operator==(const KafkaStream&, const KafkaStream&) = default;
};

struct MVPortStream {
  static constexpr std::string_view kName = "mvport";
  std::string Endpoint;
  std::string Host;
  uint64_t Port = 0;

  // A host with a port, or an endpoint, not both.
  static base::Status Check(const MVPortStream& stream);

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("host", Host);
    v.Field("port", Port);
  }
  friend bool operator==(const MVPortStream&, const MVPortStream&) = default;
};

struct NewRelicStream : KeyAndIntakeHosts {
  static constexpr std::string_view kName = "newrelic";
};

struct ScalyrStream : EndpointOnly {
  static constexpr std::string_view kName = "scalyr";
};

struct SplunkStream {
  static constexpr std::string_view kName = "splunk";
  std::string Endpoint;
  std::string Token;  // a secret
  std::optional<config::TLS> TLS;
  std::string Index;

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("token", Token);
    v.Field("tls", TLS);
    v.Field("index", Index);
  }
  friend bool operator==(const SplunkStream&, const SplunkStream&) = default;
};

struct SumoLogicStream : EndpointOnly {
  static constexpr std::string_view kName = "sumologic";
};

struct WavefrontStream {
  static constexpr std::string_view kName = "wavefront";
  std::string Endpoint;
  std::string Token;  // a secret

  template <typename V>
  void Visit(V& v) {
    v.Field("endpoint", Endpoint);
    v.Field("token", Token);
  }
  friend bool operator==(const WavefrontStream&, const WavefrontStream&) = default;
};

// Every stream type, in the order messages list them.
using StreamKinds = base::TypeList<AzureStream, CloudWatchStream, DatadogStream, ElasticStream,
                                   InfluxDBStream, KafkaStream, MVPortStream, NewRelicStream,
                                   ScalyrStream, SplunkStream, SumoLogicStream, WavefrontStream>;

namespace output_kinds_internal {
template <typename List>
struct Records;
template <typename... Ks>
struct Records<base::TypeList<Ks...>> {
  using Variant = std::variant<std::monostate, Ks...>;
  using Tuple = std::tuple<Ks...>;
};
}  // namespace output_kinds_internal

// The record of one stream type, or none (a type that is not one of `StreamKinds`).
using StreamSettings = output_kinds_internal::Records<StreamKinds>::Variant;
// One record of every stream type.
using StreamSettingsSet = output_kinds_internal::Records<StreamKinds>::Tuple;

struct ActionTrigger {
  static constexpr std::string_view kName = "action";
};
struct SlackTrigger {
  static constexpr std::string_view kName = "slack";
};
struct WebhookTrigger {
  static constexpr std::string_view kName = "webhook";
};

// Every trigger type, in the order messages list them.
using TriggerKinds = base::TypeList<ActionTrigger, SlackTrigger, WebhookTrigger>;

// The `kName` of each kind of `List`, in its order.
template <typename List>
constexpr std::array<std::string_view, List::size> KindNames() {
  std::array<std::string_view, List::size> out{};
  size_t i = 0;
  base::ForEachType<List>([&]<typename K>(std::type_identity<K>) { out[i++] = K::kName; });
  return out;
}

// Whether every name is in lower case (types are looked up so) and given once.
template <size_t N>
constexpr bool LowerAndDistinct(const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    for (char c : names[i]) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// The stream types an instance can build a pusher for, and the trigger types it can build a
// notifier for (compared in lower case). Validation refuses any other type, so that a document
// naming one is refused before it replaces the running one.
inline constexpr auto kStreamTypes = KindNames<StreamKinds>();
inline constexpr auto kTriggerTypes = KindNames<TriggerKinds>();
static_assert(LowerAndDistinct(kStreamTypes) && LowerAndDistinct(kTriggerTypes));

}  // namespace mv::config
