#include "internal/integration/stream/client.h"

#include "pkg/log/log.h"

namespace mv::stream {

std::unique_ptr<httpext::Client> NewHTTPClientOver(const ClientSpec& spec,
                                                   std::unique_ptr<cleanhttp::Doer> doer) {
  std::vector<httpext::Option> options;
  options.push_back(httpext::WithStat());
  if (spec.retry.has_value()) {
    options.push_back(httpext::WithRetry(spec.retry->initial, spec.retry->limit,
                                         {httpext::RetryRange{500, 599}}));
  }
  if (spec.health != nullptr) options.push_back(httpext::WithHealthRegistry(*spec.health));
  if (spec.client_names != nullptr) options.push_back(httpext::WithNames(*spec.client_names));
  // Decided once: a pusher built while tracing is off never pays for timing reports.
  if (log::TraceOn()) options.push_back(httpext::WithTracing());
  return httpext::NewClient(spec.names, std::move(doer), std::move(options));
}

std::unique_ptr<httpext::Client> NewHTTPClient(const ClientSpec& spec) {
  return NewHTTPClientOver(spec, cleanhttp::CustomTLSClient(spec.timeout, spec.tls));
}

}  // namespace mv::stream
