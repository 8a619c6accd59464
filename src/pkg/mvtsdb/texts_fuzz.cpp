// Key escapes, time texts and float texts must round-trip for any input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fuzz_seeds.h"
#include "pkg/mvtsdb/texts.h"

using namespace std::literals;

// Time texts at the ends of the range, floats, durations, escapes, and eight bytes read as the
// earliest and latest time points and as floats.
MV_FUZZ_SEEDS("1970-01-01T00:01:00.250Z", "1677-09-21T00:12:43.146Z", "2262-04-11T23:47:16.854Z",
              "2024-02-29T23:59:59.999Z", "1.5e+06", "-0.0001", "+Inf", "NaN", "1h2m3.5s", "-1.5ms",
              "a.b%2Ec%25", "\x00\x00\x00\x00\x00\x00\x00\x80"sv,
              "\xff\xff\xff\xff\xff\xff\xff\x7f"sv, "\x00\x00\x00\x00\x00\x00\xf0\x7f"sv)

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv::mvtsdb;
  std::string s(reinterpret_cast<const char*>(data), size);

  std::string e = EscapeKeyPart(s);
  Check(e.find('.') == std::string::npos);
  Check(UnescapeKeyPart(e) == s);

  if (auto t = ParseTimeText(s)) Check(TimeText(*t) == s);

  if (auto v = ParseFloatText(s)) {
    auto back = ParseFloatText(FloatText(*v));
    Check(back.has_value() && SameDouble(*back, *v));
  }

  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    auto back = ParseFloatText(FloatText(d));
    Check(back.has_value() && SameDouble(*back, d));
    Check(std::signbit(*back) == std::signbit(d) || std::isnan(d));
    int64_t ns;
    std::memcpy(&ns, data, 8);
    TimePoint t{std::chrono::nanoseconds(ns)};  // years 1677 to 2262
    auto parsed = ParseTimeText(TimeText(t));
    if (parsed) Check(*parsed == std::chrono::floor<std::chrono::milliseconds>(t));
  }
  (void)ParseDurationText(s);
  return 0;
}
