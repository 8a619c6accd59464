// The CloudWatch Logs client: puts lists of log events into one log stream of one log group,
// hiding the service's sequence tokens and, when asked to, creating a missing group and stream.
//
// Used by the CloudWatch Logs pusher. Requests are the service's JSON 1.1 protocol, signed for the
// service "logs" through the object-store client's signing path, sent to the region's endpoint or
// to "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", else "AWS_ENDPOINT_URL". Credentials come from the
// default credential chain, fetched at the first put, again before they expire and after an
// expired-token answer (`s3ext::DefaultChainProvider`). A request that fails in transport, with a
// 5xx status or with a throttling answer is tried 3 times with back-off; resends after an invalid
// sequence token or after creating the group and stream are at most `max_resends` per call.
//
// Thread-safety: `PutLogEvents` may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/context.h"

namespace mv::s3ext {
class Client;
}

namespace mv::cloudwatchlogs {

// One log event as the service defines it.
struct InputLogEvent {
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string Message;
};

// Which events of an accepted put the service refused, by index into the put's list.
struct RejectedLogEventsInfo {
  std::optional<int64_t> TooNewLogEventStartIndex;
  std::optional<int64_t> TooOldLogEventEndIndex;
  std::optional<int64_t> ExpiredLogEventEndIndex;
};

struct PutLogEventsOutput {
  std::string NextSequenceToken;
  std::optional<cloudwatchlogs::RejectedLogEventsInfo> RejectedLogEventsInfo;

  std::string String() const;
};

// The service's error codes this client reacts to. A service error carries its code as its kind.
inline constexpr std::string_view kInvalidSequenceToken = "InvalidSequenceTokenException";
inline constexpr std::string_view kResourceNotFound = "ResourceNotFoundException";
inline constexpr std::string_view kResourceAlreadyExists = "ResourceAlreadyExistsException";

struct Options {
  int max_resends = 3;
  // Tries of one request that fails in transport, with a 5xx status or throttled.
  int max_attempts = 3;
  // The wait before the second try of a failed request; it doubles for each further one.
  std::chrono::nanoseconds retry_base_wait = std::chrono::milliseconds(200);
  // A transfer that moves no byte for this long fails.
  std::chrono::seconds stall_timeout{60};
  base::Clock* clock = nullptr;
};

// "a:b*c" -> "a_b_c", cut to its first 512 bytes (a character cut there goes out as U+FFFD).
std::string FixStreamName(std::string_view name);

class Client {
 public:
  // Fails with "unable to initialize Amazon CloudWatch logs client. err: %v" when the region is
  // not usable. A chain without credentials does not fail the client: its puts fail ("no
  // credentials: ...") and ask the chain again, with back-off, until it has them.
  static base::Result<std::unique_ptr<Client>> New(const std::string& region, bool auto_create,
                                                   const Options& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Nil, or the error of the last attempt. An empty list sends nothing.
  base::Status PutLogEvents(const base::ContextPtr& ctx, const std::string& group,
                            const std::string& stream, const std::vector<InputLogEvent>& events);

  // Where requests go, for diagnostics.
  const std::string& endpoint() const;

 private:
  Client(std::unique_ptr<s3ext::Client> svc, bool auto_create, Options options);
  struct Outcome;
  Outcome Call(const base::ContextPtr& ctx, std::string_view op, const std::string& body);
  base::Status CreateIfMissing(std::string_view op, const std::string& body);
  base::Result<PutLogEventsOutput> Put(const base::ContextPtr& ctx, const std::string& group,
                                       const std::string& stream,
                                       const std::vector<InputLogEvent>& events);

  std::unique_ptr<s3ext::Client> svc_;
  bool auto_create_;
  Options options_;
};

// The endpoint the client of `region` sends to: "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", else
// "AWS_ENDPOINT_URL" (both passed over when "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS" is "true"), else
// "https://logs.<region>.amazonaws.com" ("amazonaws.com.cn" for the "cn-" regions).
std::string ResolveEndpoint(const std::string& region);

}  // namespace mv::cloudwatchlogs
