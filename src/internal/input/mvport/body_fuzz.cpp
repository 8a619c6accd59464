// Whatever an HTTP body holds, checking it and reading it a slice at a time give the records the
// record list decoder gives, or refuse it as that decoder does (the collector's own bounds on a
// record aside); the first records kept and the slices stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/fuzz_seeds.h"
#include "internal/input/mvport/decode.h"
#include "records/features.h"

MV_FUZZ_SEEDS(
    R"([{"source_type":"File","source_name":"app","log_type":"metric","timestamp":5,"metric_value":1.5}])",
    R"([{"message":"a, ] } \" [ {","custom_tags":{"a":"b","c":"}"}},null,{}])",
    R"( [ {"Source_Name":"folded","extra":[1,{"x":[]}],"timestamp":-9223372036854775808} ] )",
    R"([{"tag":"t","config_id":"c","host":"h","stat_type":"s","name":"n","message":"\u00e9"}])",
    "null", "[]", "[{},{},{},{},{},{}]", "[null,null,null]", R"([{"x":[[[[[[[[]]]]]]]]}])",
    R"([{"timestamp":"now"}])", "[1]", "{}", "[{}]x")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv;
  using namespace mv::input::mvport;
  using Kind = DecodeOutcome::Kind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<records::FlattenedObservation> listed, all, first, slice;
  // The JSON parser takes a NUL byte for the end of its input: the list decoder then reads a
  // prefix, where the collector refuses what follows.
  const bool nul = text.find('\0') != std::string_view::npos;
  const bool list_ok = records::FromJSON(text, listed).has_value();
  const DecodeOutcome whole = DecodeBatch(text, std::nullopt, all);
  if (!nul && whole.kind == Kind::kOk) {
    if (!list_ok || all != listed || whole.examined != all.size()) std::abort();
  }
  // Refused what the list decoder takes, and not for a bound of a record.
  if (!nul && whole.kind != Kind::kOk && list_ok &&
      !(whole.kind == Kind::kInvalid && whole.error.starts_with("json: a record"))) {
    std::abort();
  }
  // The bounds of the kept records and of the slices come from the input's length.
  const size_t keep_records = size % 4, slice_records = 1 + size % 3;
  const size_t cost = (size % 5) * 300;
  const DecodeOutcome checked = CheckBatch(text, std::nullopt, cost, keep_records, first);
  if (checked.kind != whole.kind || checked.examined != whole.examined) std::abort();
  if (checked.kind != Kind::kOk) return 0;
  size_t kept_cost = 0;
  for (const auto& r : first) kept_cost += RecordCost(r);
  if (first.size() > keep_records || kept_cost > cost || checked.rest > text.size()) std::abort();
  BatchReader reader(text, checked.rest);
  while (reader.Next(cost, slice_records, slice)) {
    if (slice.empty() || slice.size() > slice_records) std::abort();
    first.insert(first.end(), slice.begin(), slice.end());
  }
  if (first != all) std::abort();
  return 0;
}
