// The stream types and trigger types of "outputs", each described once: its name (its "type",
// compared in lower case) and, where it has them, the checks its settings must pass.
//
// `StreamKinds` and `TriggerKinds` list every type. Validation accepts exactly these names, and
// the agent's factory tables (internal/agent/pusher_map.cpp, notifier_map.cpp) answer with one
// row for each kind of the list, so that a type added here fails to compile until its factory is
// written. The keys a type reads are its pusher's or notifier's affair.
//
// Constant descriptions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/type_list.h"

namespace mv::config {

struct StreamDestination;

struct AzureStream {
  static constexpr std::string_view kName = "azure";
};
struct CloudWatchStream {
  static constexpr std::string_view kName = "cloudwatch";
  // A configured group and stream (one of name and prefix), or auto-configuration with only a
  // region.
  static base::Status Check(const StreamDestination& stream);
};
struct DatadogStream {
  static constexpr std::string_view kName = "datadog";
};
struct ElasticStream {
  static constexpr std::string_view kName = "elastic";
  // Exactly one of a cloud id and an address list.
  static base::Status Check(const StreamDestination& stream);
};
struct InfluxDBStream {
  static constexpr std::string_view kName = "influxdb";
};
struct KafkaStream {
  static constexpr std::string_view kName = "kafka";
};
struct MVPortStream {
  static constexpr std::string_view kName = "mvport";
  // A host with a port, or an endpoint, not both.
  static base::Status Check(const StreamDestination& stream);
};
struct NewRelicStream {
  static constexpr std::string_view kName = "newrelic";
};
struct ScalyrStream {
  static constexpr std::string_view kName = "scalyr";
};
struct SplunkStream {
  static constexpr std::string_view kName = "splunk";
};
struct SumoLogicStream {
  static constexpr std::string_view kName = "sumologic";
};
struct WavefrontStream {
  static constexpr std::string_view kName = "wavefront";
};

// Every stream type, in the order messages list them.
using StreamKinds = base::TypeList<AzureStream, CloudWatchStream, DatadogStream, ElasticStream,
                                   InfluxDBStream, KafkaStream, MVPortStream, NewRelicStream,
                                   ScalyrStream, SplunkStream, SumoLogicStream, WavefrontStream>;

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
