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
#include "records/features.h"

namespace mv::stream::testing {

inline records::Observation Text(std::string text, records::TagMap tags = {}) {
  records::Observation o;
  o.StringValue = std::move(text);
  o.Tags = std::move(tags);
  return o;
}

inline records::Observation Float(double v) {
  records::Observation o;
  o.FloatValue = v;
  return o;
}

inline records::Observation Int(double v) {
  records::Observation o;
  o.IntValue = v;
  return o;
}

inline records::Observation Binary(std::string bytes) {
  records::Observation o;
  o.BinaryValue = std::make_shared<const std::string>(std::move(bytes));
  return o;
}

// Attributes with the fields the pushers read.
inline records::ObservationAttributes Attrs(std::string source, std::string name,
                                            records::DataSetType dataset,
                                            std::string source_type = "File") {
  records::ObservationAttributes a;
  a.Source = std::move(source);
  a.Name = std::move(name);
  a.LogType = std::move(dataset);
  a.SourceType = std::move(source_type);
  return a;
}

// Attributes of rule "rule.count" of source "src-id" named "sn", with `custom` tags.
inline records::ObservationAttributes Src(records::DataSetType dataset,
                                          records::TagMap custom = {}) {
  records::ObservationAttributes a = Attrs("src-id", "rule.count", std::move(dataset));
  a.SourceName = "sn";
  a.CustomTags = std::move(custom);
  return a;
}

// `o` stamped at `ts` (nanoseconds).
inline records::Observation At(records::Observation o, int64_t ts) {
  o.Timestamp = ts;
  return o;
}

inline std::shared_ptr<const records::ObservationGroup> Group(
    records::ObservationAttributes attrs, std::vector<records::Observation> obs) {
  auto g = std::make_shared<records::ObservationGroup>();
  g->Attributes = std::make_shared<const records::ObservationAttributes>(std::move(attrs));
  for (auto& o : obs) g->Observations.push_back(std::make_shared<const records::Observation>(o));
  return g;
}

inline records::Observations Batch(
    std::vector<std::shared_ptr<const records::ObservationGroup>> groups) {
  records::Observations b;
  b.Groups = std::move(groups);
  return b;
}

inline records::Features FeaturesOf(std::string_view text) {
  return records::NewFeatures(text).first;
}

using testwait::Eventually;

// The spec with a whole-request time-out long enough for a loaded machine: for the tests whose
// subject is not the time-out, so that a slow TLS handshake under the sanitizers is no failure.
inline ClientSpec Patient(ClientSpec spec) {
  spec.timeout = std::chrono::seconds(60);
  return spec;
}

}  // namespace mv::stream::testing
