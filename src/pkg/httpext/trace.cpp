/*
 * Measures one HTTP exchange and renders it as a single trace line. The wrapping transport notes
 * the start, forwards the request, notes the end and takes the connection phases from the
 * response; the report built from these is then formatted and logged. The caller gets the wrapped
 * transport's result, be it a response or an error.
 */
#include "pkg/httpext/trace.h"

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::httpext {
namespace {

// The cast truncates towards zero: 1.9 ms prints as 1, and a phase shorter than a millisecond as
// 0.
int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string Report::String() const {
  return base::Sprintf(
      "Total: %d ms - Conn Reused: %v WasIdle: %v IdleTime: %v ms Remote: %q - DNS: %d ms - "
      "Connect: %d ms - TLS: %d ms - ServerProcessing: %d ms",
      Ms(Latency), Reused, WasIdle, Ms(IdleTime), RemoteAddr, Ms(DNS), Ms(Connect),
      Ms(TLSHandshake), Ms(ServerProcessing));
}

Report ToReport(const Trace& t) {
  Report r;
  r.Latency = t.TotalLatency();
  r.Reused = t.timing.reused;
  // libcurl does not tell how long a pooled connection sat idle.
  r.WasIdle = t.timing.reused;
  r.RemoteAddr = t.timing.remote_addr;
  r.ServerProcessing = t.timing.server_processing;
  // Fields that apply to both kinds of connection must be set above this return; the phases below
  // keep their zero defaults on reuse.
  if (r.Reused) return r;
  r.DNS = t.timing.dns;
  r.Connect = t.timing.connect;
  r.TLSHandshake = t.timing.tls_handshake;
  return r;
}

base::Result<cleanhttp::Response> TracedTransport::Do(const cleanhttp::Request& req) {
  if (!log::TraceOn()) return original_->Do(req);
  Trace t = Trace::New();
  auto resp = original_->Do(req);
  // Has to run before the report is built, since the total latency is Finish minus Start.
  t.RequestDone();
  // A failed exchange has no phases to copy, but its line still shows the total latency.
  if (resp) t.timing = resp->timing;
  log::TraceC(req, "%s - stat: %s", cleanhttp::RedactURL(req.url), ToReport(t).String());
  return resp;
}

std::unique_ptr<TracedTransport> WithTracedTransport(std::shared_ptr<cleanhttp::Doer> original) {
  return std::make_unique<TracedTransport>(std::move(original));
}

}  // namespace mv::httpext
