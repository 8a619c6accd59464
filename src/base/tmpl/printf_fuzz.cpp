// Runs the template's "printf" with the input as its format, on arguments of every kind a template
// hands it, under an output bound: the text must stay within the bound and equal what the
// unbounded function writes, and a refusal must be the bound's own error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_seeds.h"
#include "base/tmpl/template.h"

MV_FUZZ_SEEDS("%d|%5.2f|%-8s|%q|%v|%t|%x|%T", "%999999d%999999d%*d", "%0*d%.*f%+v%#x%s",
              "%[1]d%!%%%", "%.999999f%.999999e%999999s", "%10.3s|%-10v|%08.3f|% d|%c|%U",
              "%v %v %v %v %v %v %v %v %v %v %v %v %v")

namespace {

constexpr size_t kBound = 4096;

using V = mv::base::TemplateValue;

const V& Data(std::string_view format) {
  static V data;
  data = V(V::Map{
      {"F", V(format)},
      {"L", V(V::List{V(1), V("two"), V(nullptr)})},
      {"M", V(V::Map{{"k", V(2.5)}})},
      {"S", V(std::string(3000, 'x'))},
  });
  return data;
}

// Every kind of argument, the widths and precisions of "*" among them.
constexpr std::string_view kCall =
    "printf .F 42 -7 3.5 \"h\\u00e9llo<\" true nil .L .M 999999 -999999 .S 1e300 0";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  const V& values = Data(format);
  for (const std::string& text : {"{{ " + std::string(kCall) + " }}",
                                  "{{ $x := " + std::string(kCall) + " }}{{ $x }}{{ $x }}"}) {
    auto bounded = mv::base::Template::Parse("f", text, {}, {.max_output = kBound});
    if (!bounded) std::abort();
    auto out = bounded->Execute(values);
    if (!out) {
      if (out.error().message().find("larger than") == std::string::npos) std::abort();
      continue;
    }
    if (out->size() > kBound) std::abort();
    auto whole = mv::base::Template::Parse("f", text)->Execute(values);
    if (!whole || *whole != *out) std::abort();
  }
  return 0;
}
