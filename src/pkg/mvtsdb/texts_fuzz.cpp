// Key escapes, time texts and float texts must round-trip for any input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "pkg/mvtsdb/texts.h"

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
