// Feeds documents built from YAML and template fragments through the whole loading path; any
// input must give a document or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  constexpr size_t kCount = sizeof(kFragments) / sizeof(kFragments[0]);
  std::string text;
  for (size_t i = 0; i < size; ++i) text += kFragments[data[i] % kCount];
  (void)mv::config::UnmarshalAndValidate(text);
  (void)mv::config::UnmarshalAndValidate(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
