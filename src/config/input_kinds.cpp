// The checks and bundling of the input kinds that have their own (see `InputKinds`).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/sprintf.h"
#include "config/discovery_rules.h"
#include "config/inputs.h"
#include "records/source.h"

namespace mv::config {

// The source types (records/source.h) are the types of the tailed kinds, one row each: a tailed
// kind without its row (whose sources would all be named "Unknown"), or a row that no kind or
// two kinds name, fails to compile.
static_assert([] {
  auto kinds_of = [](std::string_view word) {
    int kinds = 0;
    base::ForEachType<InputKinds>([&]<typename K>(std::type_identity<K>) {
      if constexpr (kTailed<K>) kinds += K::kSourceType == word ? 1 : 0;
    });
    return kinds;
  };
  size_t tailed = 0;
  base::ForEachType<InputKinds>(
      [&]<typename K>(std::type_identity<K>) { tailed += kTailed<K> ? 1 : 0; });
  for (const records::SourceType& row : records::kSourceTypes) {
    if (kinds_of(row.Word) != 1) return false;
    size_t rows = 0;
    for (const records::SourceType& other : records::kSourceTypes) rows += other.Word == row.Word;
    if (rows != 1) return false;
  }
  // Each row, of a word of its own, is one kind's: then every kind has its row when there are as
  // many kinds as rows.
  return tailed == std::size(records::kSourceTypes);
}());

using base::Error;
using base::MultiError;
using base::Sprintf;

void ProcessStatsKind::Bundle(const Inputs& in, InputsMap& out) {
  for (const ProcessGroup& group : in.ProcessStats.ProcessGroups) {
    for (const std::string& label : SplitLabels(group.Labels)) {
      config::ProcessStats& p = out[label].ProcessStats;
      p.Enabled = true;
      p.ProcessGroups.push_back(group);
    }
  }
}

void ProcessStatsKind::CheckCommands(const config::ProcessStats& stats, MultiError& errs) {
  for (const ProcessGroup& g : stats.ProcessGroups) {
    for (const std::string& cmd : g.Include.Cmds) {
      if (auto problem = RegexProblem(cmd)) {
        errs.Append(Error(Sprintf("invalid include cmdline regex: %v", *problem)));
      }
    }
    for (const std::string& cmd : g.Exclude.Cmds) {
      if (auto problem = RegexProblem(cmd)) {
        errs.Append(Error(Sprintf("invalid exclude cmdline regex: %v", *problem)));
      }
    }
  }
}

void K8sEventsKind::Bundle(const Inputs& in, InputsMap& out) {
  for (const std::string& label : SplitLabels(in.K8sEvents.Commons.Labels)) {
    config::K8sEvents& k = out[label].K8sEvents;
    k.Enabled = true;
    k.Commons.EnableIncomingLineAnomalies = in.K8sEvents.Commons.EnableIncomingLineAnomalies;
  }
}

void PortsKind::Check(const InputPort& p, MultiError& errs) {
  if (!OneOf(p.Protocol, {"tcp", "udp"})) {
    errs.Append(Error(Sprintf("protocol %s is not support by port inputs", p.Protocol)));
  }
  // The listener's bounds; zero values are its defaults. A kernel socket buffer is an int, and
  // more than this is a mistake in the unit.
  constexpr uint64_t kMaxReceiveBuffer = uint64_t{1} << 30;
  if (p.IdleTimeout.count() < 0) {
    errs.Append(Error(Sprintf("port %d idle timeout %v is not valid", p.Port, p.IdleTimeout)));
  }
  if (p.HandshakeTimeout.count() < 0) {
    errs.Append(
        Error(Sprintf("port %d handshake timeout %v is not valid", p.Port, p.HandshakeTimeout)));
  }
  if (auto size = p.ReceiveBufferBytes(); !size) {
    errs.Append(
        Error::Context(Sprintf("port %d receive buffer size is not valid", p.Port), size.error()));
  } else if (*size > kMaxReceiveBuffer) {
    errs.Append(Error(Sprintf("port %d receive buffer size %s is more than %d bytes", p.Port,
                              p.ReceiveBufferSize, kMaxReceiveBuffer)));
  }
}

void ExecsKind::Check(const InputExec& e, MultiError& errs) {
  if (e.Interval.count() == 0) {
    errs.Append(Error("exec input interval field is required, e.g. '1m','5s' or '1h'"));
  }
}

void DemosKind::Check(const InputDemo& d, MultiError& errs) {
  if (d.ErrorInterval.count() == 0) {
    errs.Append(Error("error interval field is required, e.g. '1ms','1s' or '1m'"));
  }
  if (d.Speed.count() == 0) {
    errs.Append(Error("speed field is required, e.g. '1ms','1s' or '1m'"));
  }
}

void MVPortsKind::Check(const MVPortCollector& c, MultiError& errs) {
  if (!OneOf(c.Protocol, {"tcp", "http"})) {
    errs.Append(Error(Sprintf("protocol %s is not support by mvport input", c.Protocol)));
  }
}

void EventHubsKind::Check(const EventHubCollector& h, MultiError& errs) {
  const records::EventHub hub = records::ParseEventHubConnStr(h.ConnectionString);
  if (hub.Endpoint.empty()) errs.Append(Error("eventhub input must have Endpoint"));
  if (hub.EntityPath.empty()) errs.Append(Error("eventhub input must have EntityPath"));
  if (h.PartitionIDs.empty()) {
    if (h.StorageAccountKey.empty()) {
      errs.Append(Error("eventhub storage account key must be non-empty when EPH mode is enabled"));
    }
    if (h.StorageAccountName.empty()) {
      errs.Append(
          Error("eventhub storage account name must be non-empty when EPH mode is enabled"));
    }
    if (h.StorageContainerName.empty()) {
      errs.Append(
          Error("eventhub storage container name must be non-empty when EPH mode is enabled"));
    }
  } else if (h.CheckpointDirectory.empty()) {
    errs.Append(
        Error("eventhub checkpoint directory must be non-empty when custom partitions mode is "
              "enabled"));
  }
}

namespace {

// Every include and exclude rule of a container, pod or ECS input, read as the discovery reads
// it for `source_type`.
template <typename E>
void CheckDiscoveryRules(std::string_view key, std::string_view source_type, const E& e,
                         MultiError& errs) {
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"include", &e.Include}, {"exclude", &e.Exclude}};
  for (const auto& [kind, rules] : lists) {
    for (const std::string& rule : *rules) {
      if (auto parsed = ParseDiscoveryRule(rule, source_type); !parsed) {
        errs.Append(Error(
            Sprintf("invalid %s rule %q of %s input, err: %v", kind, rule, key, parsed.error())));
      }
    }
  }
}

// Calls `f(entry, i)` for each entry of kind K in `in` (the one value of a switch kind).
template <typename K, typename F>
void ForEachEntry(const Inputs& in, F&& f) {
  const auto& value = in.*K::kField;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, typename K::Entry>) {
    f(value, size_t{0});
  } else {
    for (size_t i = 0; i < value.size(); ++i) f(value[i], i);
  }
}

}  // namespace

void validateInputs(const Inputs& in, MultiError& errs) {
  base::ForEachType<InputKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (requires { &K::Check; }) {
      ForEachEntry<K>(in, [&](const typename K::Entry& e, size_t) { K::Check(e, errs); });
    }
  });
  base::ForEachType<InputKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (requires { K::kLineReader; }) {
      ForEachEntry<K>(in, [&](const typename K::Entry& e, size_t i) {
        CheckLinePattern(Sprintf("Config.Sources.%s[%d].LinePattern", K::kListName, i),
                         e.LinePattern, K::kLineReader, errs);
      });
    }
  });
  base::ForEachType<InputKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (requires { K::kDiscoverySource; }) {
      ForEachEntry<K>(in, [&](const typename K::Entry& e, size_t) {
        CheckDiscoveryRules(K::kKey, K::kDiscoverySource, e, errs);
      });
    }
  });
  base::ForEachType<InputKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (requires { &K::CheckCommands; }) {
      ForEachEntry<K>(in, [&](const typename K::Entry& e, size_t) { K::CheckCommands(e, errs); });
    }
  });
}

}  // namespace mv::config
