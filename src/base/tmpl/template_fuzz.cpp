// Builds templates from fragments chosen by the input bytes, so that most inputs reach the parser
// and executor with real structure; parsing and running must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fuzz_seeds.h"
#include "base/tmpl/template.h"

// Well-formed texts for the raw path, which the driver mutates.
MV_FUZZ_SEEDS("{{ define \"n\" }}[{{ . }}]{{ end }}{{ template \"n\" .A }}",
              "{{ block \"b\" .L }}{{ range . }}{{ js . }}{{ end }}{{ end }}",
              "{{ define \"r\" }}{{ if . }}{{ template \"r\" slice . 1 }}{{ end }}{{ end }}"
              "{{ template \"r\" .L }}",
              "{{ slice .A 0 1 }}{{ slice .L 1 2 2 }}{{ call .Fn 1 2 }}{{ .A | call }}",
              "{{ js \"\\u2028<'\\x01\" }}{{ with .B }}{{ template \"x\" . }}{{ end }}")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kFragments[] = {
      "{{",         "}}",     "{{- ",   " -}}", " ",           ".",     ".A",     ".B.C",
      ".L",         ".M",     "$",      "$x",   " := ",        " = ",   ",",      "|",
      "(",          ")",      "\"t\"",  "`r`",  "1",           "-2",    "0.5",    "true",
      "nil",        "if ",    "else ",  "end",  "range ",      "with ", "break",  "continue",
      "and ",       "or ",    "not ",   "eq ",  "lt ",         "len ",  "index ", "printf ",
      "\"%v %d\" ", "print ", "html ",  "F ",   "{{/* c */}}", "x",     "\n",     "define ",
      "template ",  "block ", "\"n\" ", "js ",  "slice ",      "call ", ".Fn ",   "\"<\\n\" "};
  constexpr size_t kCount = sizeof(kFragments) / sizeof(kFragments[0]);
  std::string text;
  for (size_t i = 0; i < size; ++i) text += kFragments[data[i] % kCount];

  using V = mv::base::TemplateValue;
  static const V kData(V::Map{
      {"A", V("a")},
      {"B", V::Record("R", {{"C", V(3)}})},
      {"L", V(V::List{V(1), V("two")})},
      {"M", V(V::Map{{"k", V(true)}})},
      {"Fn", V::Func([](std::span<const V> args) -> mv::base::Result<V> {
         return V(static_cast<int64_t>(args.size()));
       })},
  });
  mv::base::TemplateFuncMap funcs;
  funcs["F"] = [](std::span<const V> args) -> mv::base::Result<V> {
    if (args.empty()) return mv::base::Fail("no args");
    return args[0];
  };
  // Templates that call one another may take exponentially many steps; the configuration bounds
  // them the same way.
  const mv::base::TemplateOptions bounded{.max_output = 1 << 20, .max_steps = 100000};
  for (bool html : {false, true}) {
    mv::base::TemplateOptions options = bounded;
    options.html_escape = html;
    auto t = mv::base::Template::Parse("f", text, funcs, options);
    if (t) (void)t->Execute(kData);
  }
  // The raw bytes as a template too.
  auto raw = mv::base::Template::Parse(
      "raw", std::string_view(reinterpret_cast<const char*>(data), size), {}, bounded);
  if (raw) (void)raw->Execute(kData);
  return 0;
}
