// The HTTP client of a stream pusher, and the replaceable values through which tests (and the
// heartbeat) swap what a kind builds.
//
// Every kind that calls HTTP itself describes its client with a `ClientSpec` (names, whole-request
// time-out, TLS, optional retry on 500..599) and builds it through its own `Hook<ClientFactory>`,
// whose default is `NewHTTPClient`. A test replaces the hook for its scope with `ScopedHook` to
// shorten a retry limit or to count the clients made; the kind reads the hook once, in its
// constructor.
//
// Thread-safety: `NewHTTPClient` is safe from any thread. A `Hook` may be read and replaced from
// any thread; a replacement affects only pushers built afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"
#include "pkg/tlsext/tls.h"

namespace mv::stream {

// The client's retry: exponential back-off from `initial`, given up once `limit` has passed since
// the first attempt. Only statuses 500 to 599 (and transport errors) are retried.
struct ClientRetry {
  std::chrono::nanoseconds initial{0};
  std::chrono::nanoseconds limit{0};
};

// What a kind asks of its HTTP client.
struct ClientSpec {
  // Joined with "/" into the client's name (health report and statistics), e.g. {"splunk"}.
  std::vector<std::string> names;
  // Whole-request time-out.
  std::chrono::nanoseconds timeout{0};
  // The transport's TLS configuration; null gives the process default (TLS 1.2 or later, the
  // process key-log writer).
  tlsext::TLSConfigPtr tls;
  // None: every request is tried once.
  std::optional<ClientRetry> retry;
};

// Builds the client with the options, in this order: `WithStat`; `WithRetry` (spec.retry, one
// range 500..599) when the spec has a retry; `WithTracing` only when trace logging is on right now,
// so a client built while tracing is off never traces, even if tracing is switched on later.
// The underlying client is the pooled transport of `cleanhttp` with `spec.tls` and `spec.timeout`.
std::unique_ptr<httpext::Client> NewHTTPClient(const ClientSpec& spec);
// The same over a caller-supplied underlying client (tests stand in for the network with it).
std::unique_ptr<httpext::Client> NewHTTPClientOver(const ClientSpec& spec,
                                                   std::unique_ptr<cleanhttp::Doer> doer);

using ClientFactory = std::function<std::unique_ptr<httpext::Client>(const ClientSpec&)>;

// A process-wide, replaceable function value with a default. A kind keeps one per thing a test
// may want to swap (its client factory; Splunk also its host-name source), as a function-local
// static behind an accessor, so no static initialisation order matters.
template <typename Fn>
class Hook {
 public:
  explicit Hook(Fn initial) : default_(initial), fn_(std::move(initial)) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // The current value (a copy, so the caller may run it without the lock).
  Fn Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }
  // An empty function restores the default. Returns the value replaced.
  Fn Set(Fn fn) {
    std::lock_guard lock(mu_);
    Fn old = std::move(fn_);
    fn_ = fn ? std::move(fn) : default_;
    return old;
  }
  void Reset() { Set(nullptr); }
  const Fn& Default() const { return default_; }

 private:
  mutable std::mutex mu_;
  const Fn default_;
  Fn fn_;
};

// Replaces a hook's value for its own lifetime and puts the previous one back; for tests.
template <typename Fn>
class ScopedHook {
 public:
  ScopedHook(Hook<Fn>& hook, Fn fn) : hook_(hook), old_(hook.Set(std::move(fn))) {}
  ~ScopedHook() { hook_.Set(std::move(old_)); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook<Fn>& hook_;
  Fn old_;
};

}  // namespace mv::stream
