// Pusher: the stream pusher that writes numbers and accepted text into one InfluxDB database
// through its v1 HTTP write API, in line protocol.
//
// The configuration adaptor builds one per "influxdb" stream (`FromStream`); the pusher fan-outs of
// the workflows that name it call `BatchPush` on their reporter tasks, and there is no work queue:
// per group of the batch one request carries its log lines and a second its metric lines, sent on
// the caller's task with a 3 s whole-request limit. So that an unreachable server holds a batch for
// one time-out only, the first transport failure ends the batch: its remaining requests are skipped
// and counted in the error. A status error (a refused line, a wrong password) does not end it.
//
// Thread-safety: `BatchPush` may run on several tasks at once (bodies are local to the call, the
// HTTP client is shared); `Stop` may race with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/output_kinds.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/httpext/client.h"
#include "pkg/tlsext/tls.h"
#include "records/features.h"

namespace mv::influxdb {

inline constexpr uint64_t kDefaultPort = 8086;
inline constexpr std::chrono::seconds kRequestTimeout{3};

struct PusherOptions {
  // The time of the push in Unix nanoseconds, stamped on log lines. Default: the system clock.
  std::function<int64_t()> now;
  std::chrono::nanoseconds timeout = kRequestTimeout;
  // Where the HTTP client reports its health (its agent instance's registry, which must outlive
  // the pusher). Default: the process's.
  health::Registry* health = nullptr;
  // The names its name is unique among (its agent instance's). Default: the process's.
  httpext::ClientNames* client_names = nullptr;
};

class Pusher final : public types::StoppablePusher {
 public:
  ~Pusher() override;
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  base::Status BatchPush(const records::Observations& batch) override;
  records::Features Features() const override { return features_; }
  // "InfluxDBPusher: <write URL>", the URL redacted.
  std::string Name() const override { return name_; }
  base::Status Stop() override;

  const std::string& WriteURL() const { return endpoint_; }

 private:
  friend base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features&,
                                                         const std::string&, const std::string&,
                                                         uint64_t, const std::string&,
                                                         const tlsext::Config&, const std::string&,
                                                         const std::string&, const std::string&,
                                                         PusherOptions);

  Pusher() = default;
  // Sends one body; `transport_failed` tells a failed exchange from a refused one.
  base::Status submit(const std::string& body, bool& transport_failed);
  // A push time later than any given before, so that equal log lines of one series each keep
  // their own point (the server keeps one point per series and time).
  int64_t NextLogTime();
  // "<name>,env=<env>,host=<host>,kind=<source type>" and ",source=<source name>" unless the
  // source type is "system".
  void MakeHeader(std::string& out, const records::ObservationAttributes& attrs) const;

  std::string endpoint_;
  std::string name_;
  std::string db_;
  std::unique_ptr<httpext::Client> client_;
  records::Features features_;
  std::string env_;
  std::string host_;
  std::string token_, username_, password_;
  std::function<int64_t()> now_;
  std::atomic<int64_t> last_log_time_{0};
  std::atomic<bool> running_{true};
};

// Builds the write URL from `endpoint` (scheme kept, host with `port` or 8086, path "/write",
// query "db=<database>"), the HTTP client named "influxdb" with the TLS settings (the default ones,
// with an error line, when they do not load) and the credentials; a token is sent as Bearer and
// wins over the user name and password. Fails with "invalid influxdb config err %v" when the
// endpoint is not a URL.
base::Result<std::shared_ptr<Pusher>> NewPusher(
    const records::Features& features, const std::string& env, const std::string& endpoint,
    uint64_t port, const std::string& database, const tlsext::Config& tls, const std::string& token,
    const std::string& username, const std::string& password, PusherOptions options = {});

// The pusher of one "influxdb" stream: "endpoint", "port", "db", the "tls" block (an empty record
// when the stream has none), "token", "http_user" and "http_password", with the tag of the agent
// instance of `env` as the "env" tag and its client's health reported to that instance's
// registry; the error is `NewPusher`'s. Fits the adaptor's constructor table.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::InfluxDBStream& entry);

// The write URL alone; the error is the endpoint's parse error.
base::Result<std::string> MakeWriteURL(const std::string& endpoint, uint64_t port,
                                       const std::string& database);

// Line protocol texts. Measurement names escape blanks and commas; tag values blanks, commas and
// "="; both turn line breaks into blanks first. A string field escapes backslashes and quotes.
void AppendName(std::string& out, std::string_view name);
void AppendTagValue(std::string& out, std::string_view value);
void AppendFieldString(std::string& out, std::string_view text);

}  // namespace mv::influxdb
