// Piped names come from configuration-written rule names and file paths, so
// the parser and the friendly-name rule must hold their invariants for any
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/metrics/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string friendly = mv::metrics::ToMetricFriendlyName(in);
  if (friendly.size() > 1000) std::abort();
  for (size_t i = 0; i < friendly.size(); ++i) {
    char c = friendly[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) std::abort();
    if (c == '_' && i > 0 && friendly[i - 1] == '_') std::abort();
  }
  // Friendly names are a fixed point.
  if (mv::metrics::ToMetricFriendlyName(friendly) != friendly) std::abort();

  mv::metrics::Metric m = mv::metrics::MetricFromPipedFormat(in);
  if (m.Type.find('.') != std::string::npos || m.Type.find('|') != std::string::npos) std::abort();
  if (m.VisibleName != m.Name + "." + m.Type) std::abort();
  if (in.find('|') != std::string_view::npos) {
    if (!in.starts_with(m.Source)) std::abort();
    // Parsing the text form again gives the same metric.
    mv::metrics::Metric again = mv::metrics::MetricFromPipedFormat(m.String());
    if (again.Source != m.Source || again.Type != m.Type || again.Name != m.Name) std::abort();
  }
  return 0;
}
