// Builds templates from fragments chosen by the input bytes, so that most inputs reach the parser
// and executor with real structure; parsing and running must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/tmpl/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFragments[] = {
      "{{",         "}}",     "{{- ",  " -}}", " ",           ".",     ".A",     ".B.C",
      ".L",         ".M",     "$",     "$x",   " := ",        " = ",   ",",      "|",
      "(",          ")",      "\"t\"", "`r`",  "1",           "-2",    "0.5",    "true",
      "nil",        "if ",    "else ", "end",  "range ",      "with ", "break",  "continue",
      "and ",       "or ",    "not ",  "eq ",  "lt ",         "len ",  "index ", "printf ",
      "\"%v %d\" ", "print ", "html ", "F ",   "{{/* c */}}", "x",     "\n"};
  constexpr size_t kCount = sizeof(kFragments) / sizeof(kFragments[0]);
  std::string text;
  for (size_t i = 0; i < size; ++i) text += kFragments[data[i] % kCount];

  using V = mv::base::TemplateValue;
  static const V kData(V::Map{
      {"A", V("a")},
      {"B", V::Record("R", {{"C", V(3)}})},
      {"L", V(V::List{V(1), V("two")})},
      {"M", V(V::Map{{"k", V(true)}})},
  });
  mv::base::TemplateFuncMap funcs;
  funcs["F"] = [](std::span<const V> args) -> mv::base::Result<V> {
    if (args.empty()) return mv::base::Fail("no args");
    return args[0];
  };
  for (bool html : {false, true}) {
    auto t = mv::base::Template::Parse("f", text, funcs, {.html_escape = html});
    if (t) (void)t->Execute(kData);
  }
  // The raw bytes as a template too.
  auto raw =
      mv::base::Template::Parse("raw", std::string_view(reinterpret_cast<const char*>(data), size));
  if (raw) (void)raw->Execute(kData);
  return 0;
}
