// Small builders of observation batches for the stream pushers' tests. For tests only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "internal/integration/stream/client.h"
#include "internal/types/observation.h"

namespace mv::stream::testing {

inline core::Observation Text(std::string text, types::TagMap tags = {}) {
  core::Observation o;
  o.StringValue = std::move(text);
  o.Tags = std::move(tags);
  return o;
}

inline core::Observation Float(double v) {
  core::Observation o;
  o.FloatValue = v;
  return o;
}

inline core::Observation Int(double v) {
  core::Observation o;
  o.IntValue = v;
  return o;
}

inline core::Observation Binary(std::string bytes) {
  core::Observation o;
  o.BinaryValue = std::make_shared<const std::string>(std::move(bytes));
  return o;
}

// Attributes with the fields the pushers read.
inline core::ObservationAttributes Attrs(std::string source, std::string name,
                                         core::DataSetType dataset,
                                         std::string source_type = "File") {
  core::ObservationAttributes a;
  a.Source = std::move(source);
  a.Name = std::move(name);
  a.LogType = std::move(dataset);
  a.SourceType = std::move(source_type);
  return a;
}

inline std::shared_ptr<const core::ObservationGroup> Group(core::ObservationAttributes attrs,
                                                           std::vector<core::Observation> obs) {
  auto g = std::make_shared<core::ObservationGroup>();
  g->Attributes = std::make_shared<const core::ObservationAttributes>(std::move(attrs));
  for (auto& o : obs) g->Observations.push_back(std::make_shared<const core::Observation>(o));
  return g;
}

inline types::Observations Batch(
    std::vector<std::shared_ptr<const core::ObservationGroup>> groups) {
  types::Observations b;
  b.Groups = std::move(groups);
  return b;
}

inline types::Features FeaturesOf(std::string_view text) { return types::NewFeatures(text).first; }

using testwait::Eventually;

// The spec with a whole-request time-out long enough for a loaded machine: for the tests whose
// subject is not the time-out, so that a slow TLS handshake under the sanitizers is no failure.
inline ClientSpec Patient(ClientSpec spec) {
  spec.timeout = std::chrono::seconds(60);
  return spec;
}

}  // namespace mv::stream::testing
