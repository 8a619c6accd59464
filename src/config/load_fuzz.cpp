// Feeds documents built from YAML and template fragments through the whole loading path; any
// input must give a document or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fuzz_seeds.h"
#include "config/load.h"

// Whole documents for the pass that reads the bytes as they are: every section, anchors and
// merges, templates, flow style, values of the wrong type and a duplicated key, so that mutants
// reach validation and not only the parser.
MV_FUZZ_SEEDS(
    "version: v2\nagent_settings:\n  tag: t\n",
    "version: v2\n"
    "agent_settings:\n  tag: demo\n  log:\n    level: info\n  anomaly_tolerance: 0.5\n"
    "inputs:\n  files:\n    - labels: app\n      path: /var/log/app.log\n"
    "      line_pattern: '^\\d{4}-'\n"
    "  ports:\n    - labels: sys\n      protocol: tcp\n      port: 5514\n"
    "      max_connections: 10\n      idle_timeout: 1m\n"
    "  execs:\n    - labels: cmd\n      name: up\n      command: uptime\n      interval: 30s\n"
    "processors:\n  regexes:\n    - name: errors\n      pattern: 'ERROR (?P<code>\\d+)'\n"
    "      dimensions: [code]\n      interval: 10s\n"
    "      trigger_thresholds:\n        upper_limit_per_interval: 5\n"
    "  cluster:\n    name: patterns\n    num_of_clusters: 20\n"
    "thresholds:\n  - name: many\n    metric_name: errors.count\n    operator: \">\"\n"
    "    value: 5\n    consecutive: 2\n"
    "outputs:\n  triggers:\n    - name: hook\n      type: webhook\n"
    "      endpoint: http://127.0.0.1:9/x\n      payload:\n        text: \"{{ .MetricName }}\"\n"
    "  streams:\n    - name: s\n      type: splunk\n      endpoint: https://h:8088\n"
    "      token: t0k\n"
    "workflows:\n  w:\n    input_labels: [app, sys, cmd]\n    processors: [errors, patterns]\n"
    "    thresholds: [many]\n    destinations: [hook, s]\n",
    "version: v2\nbase: &b\n  labels: a\n  path: /a\n"
    "inputs:\n  files:\n    - <<: *b\n    - <<: [*b]\n      path: /b\n",
    "{version: v2, agent_settings: {tag: '{{ Env \"HOME\" }}'}, inputs: {files: [{path: /a}]}}",
    "version: v2\nagent_settings:\n  anomaly_capture_size: many\n  tag: a\n  tag: b\n"
    "inputs:\n  files: /a\n  ports:\n    - port: -1\n      protocol: sctp\n",
    "version: v2\nmisc:\n  last_updated: 2024-01-01T00:00:00Z\n"
    "filters:\n  - name: f\n    pattern: x\n  - name: t\n    type: buffered-trace\n"
    "    trace_id_pattern: 'id=(\\w+)'\n    failure_pattern: FAIL\n    success_sample_rate: 0.1\n")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One input byte selects one entry, so a mutated byte swaps a whole token and the text stays
  // close to YAML. Bytes 0 to 5 spell "version: v2", "agent_settings:" and an indented "tag: x",
  // each on its own line. Some entries end their line and others don't, so keys, values and
  // brackets can meet in any order; two "{" entries in a row also open a template action. The
  // entry that calls `Env` reads the real HOME, so an input that selects it can behave differently
  // under another environment.
  static const char* const kFragments[] = {"version: v2\n",
                                           "agent_settings:\n",
                                           "  ",
                                           "tag: ",
                                           "x",
                                           "\n",
                                           "inputs:\n",
                                           "files:\n",
                                           "- ",
                                           "path: /a\n",
                                           "labels: a\n",
                                           "ports:\n",
                                           "port: 1\n",
                                           "tls:\n",
                                           "ca_file: c\n",
                                           "anomaly_tolerance: ",
                                           "0.5",
                                           "~",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           ": ",
                                           "&a ",
                                           "*a",
                                           "<<: *a\n",
                                           "archive:\n",
                                           "size: ",
                                           "10MB",
                                           "execs:\n",
                                           "interval: ",
                                           "1m",
                                           "workflows:\n",
                                           "w:\n",
                                           "{{ Env \"HOME\" }}",
                                           "{{ .Host }}",
                                           "\"",
                                           "'",
                                           "#",
                                           "misc:\n",
                                           "last_updated: ",
                                           "2024-01-01T00:00:00Z",
                                           "outputs:\n",
                                           "triggers:\n",
                                           "- name: t\n",
                                           "processors:\n"};
  // Taken from the table, so it follows when entries are added. A saved input keeps its meaning
  // for the first pass only while the order and the count stay the same: with 47 entries byte 47
  // wraps round to the first one, but with a 48th added it would select that new entry.
  constexpr size_t kCount = sizeof(kFragments) / sizeof(kFragments[0]);
  // Local to the call, so no text carries over from one input to the next, and kept apart from
  // `data`, whose bytes the second pass needs unchanged.
  std::string text;
  // The remainder keeps every byte value inside the table; 255, for example, gives 20, the "{"
  // entry. The text grows by at most 20 characters a byte, the length of the timestamp entry. With
  // `size` 0 the loop does not run, and both passes load an empty document. The entries hold no
  // NUL, so only the second pass, which takes its length from `size`, can put NUL bytes before the
  // loader.
  for (size_t i = 0; i < size; ++i) text += kFragments[data[i] % kCount];
  (void)mv::config::UnmarshalAndValidate(text);
  (void)mv::config::UnmarshalAndValidate(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // Both results are dropped because a refused document is a normal outcome here; a failure shows
  // itself as a crash, a sanitizer report or a timeout. Zero tells libFuzzer that the input may be
  // kept in the corpus, whether or not it loaded.
  return 0;
}
