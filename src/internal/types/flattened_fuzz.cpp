// Observations arrive from other agents over the network: decoding any bytes
// must fail cleanly or give a record that survives a write and a re-read
// unchanged; the connection-string parser must take any text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/text_forms.h"
#include "internal/types/observation.h"
#include "internal/types/source.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const std::vector<mv::types::FlattenedObservation>& list) {
  std::string text = mv::types::ToJSON(list);
  std::vector<mv::types::FlattenedObservation> again;
  Check(mv::types::FromJSON(text, again).has_value());
  Check(again == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<mv::types::FlattenedObservation> list;
  if (mv::types::FromJSON(in, list)) RoundTrip(list);
  mv::types::ArchiveLogPayload archive;
  (void)mv::types::FromJSON(in, archive);

  // The input as texts and as a number inside a well-formed record.
  mv::types::FlattenedObservation o;
  o.Name = std::string(in);
  o.LogMessage = std::string(in);
  o.CustomTags[std::string(in)] = std::string(in.substr(0, size / 2));
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (std::isfinite(v)) o.MetricValue = v;
  }
  std::vector<mv::types::FlattenedObservation> one;
  Check(mv::types::FromJSON(mv::types::ToJSON(std::vector{o}), one).has_value());
  Check(one.size() == 1);
  RoundTrip(one);
  if (o.MetricValue) Check(one[0].MetricValue == o.MetricValue);
  (void)mv::types::FlattenedObsToFieldMap(one[0]);

  mv::types::SourceDef s;
  s.Type = "eventhub";
  s.ConnectionString = std::string(in);
  Check(!s.Name().empty());
  return 0;
}
