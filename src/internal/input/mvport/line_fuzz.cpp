// Whatever a TCP line holds, a batch taken carries this agent's identity in every record and is
// what the record list decoder reads; a verdict on the first record of a line still being read
// is the verdict on the whole line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fuzz_seeds.h"
#include "internal/input/mvport/decode.h"
#include "records/features.h"

MV_FUZZ_SEEDS(
    R"([{"config_id":"cfg-1","tag":"heavy","source_type":"File","log_type":"log","timestamp":5}])",
    R"([{"config_id":"cfg-1","tag":"heavy"},{"config_id":"cfg-1","tag":"x"}])",
    R"([{"CONFIG_ID":"cfg-1","Tag":"heavy","message":"m"},{"config_id":"cfg-1","tag":"heavy"}])",
    R"([{"config_id":"other","CONFIG_ID":"cfg-1","tag":"heavy"}])",
    R"([{"custom_tags":{"config_id":"cfg-1","tag":"heavy"}}])",
    R"([{"config_id":1,"tag":"heavy"}])", "[{},{},{}]", "[null,{}]",
    R"([{"x":[[[[[]]]]],"config_id":"cfg-1","tag":"heavy"}])", "[]", "null", R"([{"a":}])")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv;
  using namespace mv::input::mvport;
  using Kind = DecodeOutcome::Kind;
  constexpr Identity kWant{"cfg-1", "heavy"};
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<records::FlattenedObservation> got, listed;
  const DecodeOutcome o = DecodeBatch(line, kWant, got);
  if (o.kind == Kind::kOk) {
    // The JSON parser takes a NUL byte for the end of its input: the list decoder then reads a
    // prefix.
    const bool nul = line.find('\0') != std::string_view::npos;
    if (!nul && (!records::FromJSON(line, listed).has_value() || listed != got)) std::abort();
    for (const auto& r : got) {
      if (r.ConfigID != kWant.config_id || r.Tag != kWant.tag) std::abort();
    }
  }
  // Judged on a prefix, the first record's verdict holds for the whole line.
  for (const size_t cut : {size / 3, size / 2, size}) {
    const std::optional<DecodeOutcome> early = CheckFirstRecord(line.substr(0, cut), kWant);
    if (!early || early->kind == Kind::kOk) continue;
    if (o.kind != early->kind || o.examined != 1) std::abort();
  }
  return 0;
}
