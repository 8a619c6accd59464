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

#include "records/features.h"
#include "records/source.h"
#include "records/text_forms.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const std::vector<mv::records::FlattenedObservation>& list) {
  std::string text = mv::records::ToJSON(list);
  std::vector<mv::records::FlattenedObservation> again;
  Check(mv::records::FromJSON(text, again).has_value());
  Check(again == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<mv::records::FlattenedObservation> list;
  if (mv::records::FromJSON(in, list)) RoundTrip(list);
  mv::records::ArchiveLogPayload archive;
  (void)mv::records::FromJSON(in, archive);

  // The input as texts and as a number inside a well-formed record.
  mv::records::FlattenedObservation o;
  o.Name = std::string(in);
  o.LogMessage = std::string(in);
  o.CustomTags[std::string(in)] = std::string(in.substr(0, size / 2));
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (std::isfinite(v)) o.MetricValue = v;
  }
  std::vector<mv::records::FlattenedObservation> one;
  Check(mv::records::FromJSON(mv::records::ToJSON(std::vector{o}), one).has_value());
  Check(one.size() == 1);
  RoundTrip(one);
  if (o.MetricValue) Check(one[0].MetricValue == o.MetricValue);
  (void)mv::records::FlattenedObsToFieldMap(one[0]);

  mv::records::SourceDef s;
  s.Type = "eventhub";
  s.SetSettings<mv::records::EventHubSettings>().ConnectionString = std::string(in);
  Check(!s.Name().empty());
  return 0;
}
