// The walk every stream pusher makes over a batch: which observations it takes, and as what.
//
// `Walk` visits the groups of a batch in order and each group's observations in order, and hands
// the visitor every accepted one as text or as a number:
//   - text: the observation has a `StringValue` and its group's dataset (`LogType`) is in the
//     pusher's features;
//   - number: otherwise, when it has a `FloatValue`, or else an `IntValue`, and "metric" is in the
//     features; the value is the float when set, else the integer (carried as a double);
//   - anything else (binary buffers, datasets not accepted) is passed over silently.
// `WalkRules` holds the few deviations some kinds have. Kinds that encode on their workers keep
// what they accept in `Refs` instead of copying texts on the caller's task. Groups or observations
// that are null, and groups without attributes, are passed over.
//
// Thread-safety: reads the batch only; any number of walks may run at once over one batch.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "records/features.h"

namespace mv::stream {

enum class ValueKind { kText, kNumber };

// The report name of an observation, computed once per group: it depends on the observation
// only when that carries a capture id. One cache per walk or per worker; not thread-safe.
struct ReportNameCache {
  const records::ObservationGroup* group = nullptr;
  std::string name;
  std::string capture;  // the last capture-form name

  const std::string& Of(const records::ObservationGroup& g, const records::Observation& obs) {
    if (obs.Tags.find(std::string(records::kTagCaptureID)) != obs.Tags.end()) {
      capture = g.ReportName(obs);
      return capture;
    }
    if (group != &g) {
      name = g.ReportName(obs);
      group = &g;
    }
    return name;
  }
};

// One accepted observation. The pointers and the text view live as long as the batch.
struct Accepted {
  // The batch's own pointer to the group, for kinds that keep the group alive (see `Refs`).
  const std::shared_ptr<const records::ObservationGroup>* holder = nullptr;
  const records::ObservationGroup* group = nullptr;
  const records::ObservationAttributes* attrs = nullptr;
  const records::Observation* obs = nullptr;
  ValueKind kind = ValueKind::kText;
  std::string_view text;  // kText
  double number = 0;      // kNumber
  ReportNameCache* names = nullptr;

  // The group's report name for this observation ("source|name|-", the capture form, ...);
  // valid until the next observation is visited.
  const std::string& ReportName() const { return names->Of(*group, *obs); }
};

// Accepted observations kept by reference, so that a worker can encode them later without the
// batch being copied: the groups (immutable, shared by every pusher) stay alive through their
// shared pointers for as long as the list lives.
struct Ref {
  const records::ObservationGroup* group = nullptr;
  const records::Observation* obs = nullptr;
  ValueKind kind = ValueKind::kText;
  std::string_view text;
  double number = 0;
};

struct Refs {
  std::vector<std::shared_ptr<const records::ObservationGroup>> groups;
  std::vector<Ref> items;

  void Add(const Accepted& a) {
    if (groups.empty() || groups.back().get() != a.group) groups.push_back(*a.holder);
    items.push_back(Ref{a.group, a.obs, a.kind, a.text, a.number});
  }
  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
};

// The number of observations in a batch (an upper bound of what a walk accepts), for reserving.
inline size_t CountObservations(const records::Observations& batch) {
  size_t n = 0;
  for (const auto& g : batch.Groups) {
    if (g != nullptr) n += g->Observations.size();
  }
  return n;
}

struct WalkRules {
  // Take texts at all (false for kinds that send numbers only).
  bool texts = true;
  // Take numbers even when "metric" is not in the features (Kafka).
  bool numbers_whatever_features = false;
  // Take only `FloatValue` as a number, never `IntValue` (Elasticsearch).
  bool numbers_only_from_float = false;
};

// Calls `visit(const Accepted&)` for every accepted observation, in batch order.
template <typename Visit>
void Walk(const records::Observations& batch, const records::Features& features, Visit&& visit,
          const WalkRules& rules = {}) {
  const bool metrics_on = rules.numbers_whatever_features || features.Contains("metric");
  ReportNameCache names;
  for (const auto& group : batch.Groups) {
    if (group == nullptr || group->Attributes == nullptr) continue;
    const records::ObservationAttributes& attrs = *group->Attributes;
    const bool texts_on = rules.texts && features.Contains(attrs.LogType);
    if (!texts_on && !metrics_on) continue;
    for (const auto& obs : group->Observations) {
      if (obs == nullptr) continue;
      Accepted a{&group, group.get(), &attrs, obs.get(), ValueKind::kText, {}, 0, &names};
      if (obs->StringValue.has_value() && texts_on) {
        a.text = *obs->StringValue;
        visit(std::as_const(a));
      } else if (metrics_on && obs->FloatValue.has_value()) {
        a.kind = ValueKind::kNumber;
        a.number = *obs->FloatValue;
        visit(std::as_const(a));
      } else if (metrics_on && !rules.numbers_only_from_float && obs->IntValue.has_value()) {
        a.kind = ValueKind::kNumber;
        a.number = *obs->IntValue;
        visit(std::as_const(a));
      }
    }
  }
}

// The text of a log line as the pushers send it: the text itself, or "%s [%s]" with the
// observation's "pattern_count" tag when it has one.
inline std::string LogText(const records::Observation& obs, std::string_view text) {
  auto it = obs.Tags.find(std::string(records::kTagPatternCount));
  if (it == obs.Tags.end()) return std::string(text);
  return base::Sprintf("%s [%s]", text, it->second);
}

// A number as the pushers write it in their bodies: "%f", six digits after the point.
inline std::string NumberText(double v) { return base::Sprintf("%f", v); }

}  // namespace mv::stream
