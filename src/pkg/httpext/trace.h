// Timing reports of outgoing HTTP requests, and a transport that logs one per request.
//
// The instrumented client's trace layer and the traced transport build a `Report` from the
// connection-phase timings the HTTP library noted for one exchange and write it at trace level.
// Plain values; the traced transport is as thread-safe as the transport it wraps.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/task/clock.h"
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::httpext {

// The moments of one request, as far as they concern the report.
struct Trace {
  base::SteadyTime Start;
  base::SteadyTime Finish;
  cleanhttp::Timing timing;

  static Trace New() { return Trace{base::RealClock().SteadyNow(), {}, {}}; }
  void RequestDone() { Finish = base::RealClock().SteadyNow(); }
  std::chrono::nanoseconds TotalLatency() const { return Finish - Start; }
};

struct Report {
  std::chrono::nanoseconds Latency{0};
  bool Reused = false;
  bool WasIdle = false;
  std::chrono::nanoseconds IdleTime{0};
  std::string RemoteAddr;
  std::chrono::nanoseconds DNS{0};
  std::chrono::nanoseconds Connect{0};
  std::chrono::nanoseconds TLSHandshake{0};
  std::chrono::nanoseconds ServerProcessing{0};

  std::string String() const;
};

// A reused connection reports no DNS, Connect and TLS time.
Report ToReport(const Trace& t);

// Adds a timing report line to every request of `original` while trace logging is on; costs one
// check otherwise.
class TracedTransport : public cleanhttp::Doer {
 public:
  explicit TracedTransport(std::shared_ptr<cleanhttp::Doer> original)
      : original_(std::move(original)) {}
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req) override;
  void CloseIdleConnections() override { original_->CloseIdleConnections(); }

 private:
  std::shared_ptr<cleanhttp::Doer> original_;
};

std::unique_ptr<TracedTransport> WithTracedTransport(std::shared_ptr<cleanhttp::Doer> original);

}  // namespace mv::httpext
