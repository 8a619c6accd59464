// Cost of loading a large configuration document: the template step and the strict decode,
// against yaml-cpp's own parse of the same text (the floor we build on) in the same run.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "config/load.h"

namespace {

// Grows linearly with `inputs`: that many file entries plus, by integer division, a quarter as
// many ports and triggers. The unquoted `{{ Env ... }}` tag would open a YAML flow mapping, so the
// text must pass the template step before a YAML parser sees it.
std::string LargeDocument(int inputs) {
  std::string doc = "version: v2\nagent_settings:\n  tag: {{ Env \"MV_BENCH_TAG\" \"bench\" }}\n";
  doc += "inputs:\n  files:\n";
  for (int i = 0; i < inputs; ++i) {
    doc += "    - labels: \"web, app" + std::to_string(i) + "\"\n";
    doc += "      path: /var/log/app" + std::to_string(i) + "/*.log\n";
    // Single quotes keep the backslashes literal in YAML; within double quotes `\d` would be an
    // invalid escape.
    doc += "      line_pattern: '^\\d{4}-\\d{2}-\\d{2}'\n";
  }
  doc += "  ports:\n";
  // With 400 inputs this gives 100 entries, on ports 5000 to 5099.
  for (int i = 0; i < inputs / 4; ++i) {
    doc += "    - labels: syslog\n      protocol: tcp\n      port: " + std::to_string(5000 + i) +
           "\n      tls:\n        ca_file: /ca.pem\n";
  }
  doc += "outputs:\n  triggers:\n";
  for (int i = 0; i < inputs / 4; ++i) {
    doc += "    - name: t" + std::to_string(i) +
           "\n      type: slack\n      endpoint: https://hooks.example/T1\n"
           "      notify_content:\n        title: \"{{ .Source }} on {{ .Host }}\"\n";
  }
  return doc;
}

// Built once, on the first call; later calls return a reference to the same string, so every
// benchmark works on identical text.
const std::string& Doc() {
  static const std::string doc = LargeDocument(400);
  return doc;
}

void BM_YamlCppLoadOnly(benchmark::State& state) {
  // Filled in before the loop, so only the YAML parse is timed.
  auto filled = mv::config::ReplaceEnvVars(Doc());
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(*filled));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Doc().size()));
}
BENCHMARK(BM_YamlCppLoadOnly);

void BM_TemplateStep(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mv::config::ReplaceEnvVars(Doc()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Doc().size()));
}
BENCHMARK(BM_TemplateStep);

void BM_UnmarshalAndValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = mv::config::UnmarshalAndValidate(Doc());
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Doc().size()));
}
BENCHMARK(BM_UnmarshalAndValidate);

// Decoding twice gives separate objects with equal content, so the comparison meets no early
// difference to stop at.
void BM_CompareEqualDocuments(benchmark::State& state) {
  auto a = mv::config::UnmarshalAndValidate(Doc());
  auto b = mv::config::UnmarshalAndValidate(Doc());
  for (auto _ : state) benchmark::DoNotOptimize(*a == *b);
}
BENCHMARK(BM_CompareEqualDocuments);

}  // namespace
