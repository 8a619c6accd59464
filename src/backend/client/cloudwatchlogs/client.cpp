#include "backend/client/cloudwatchlogs/client.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/log/log.h"
#include "pkg/s3ext/chain.h"
#include "pkg/s3ext/client.h"
#include "pkg/span/span.h"

namespace mv::cloudwatchlogs {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxStreamNameBytes = 512;

using base::Getenv;

// Bytes that are not UTF-8 (a character cut by FixStreamName) become U+FFFD.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool Throttling(std::string_view code) {
  return code == "ThrottlingException" || code == "Throttling" || code == "ThrottledException" ||
         code == "TooManyRequestsException" || code == "RequestLimitExceeded" ||
         code == "ServiceUnavailableException" || code == "RequestThrottled";
}

// "com.amazonaws.logs#ResourceNotFoundException" and "Code:http://..." forms name the same code.
std::string CleanCode(std::string code) {
  if (const size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (const size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return std::string(base::TrimSpace(code));
}

struct ServiceError {
  std::string code;
  std::string message;
  std::string expected_token;
};

ServiceError ParseError(const s3ext::Client::Answer& a) {
  ServiceError e;
  Json doc = Json::parse(a.body, nullptr, false);
  if (doc.is_object()) {
    auto text = [&](const char* key) {
      auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.code = CleanCode(text("__type"));
    e.message = text("message");
    if (e.message.empty()) e.message = text("Message");
    e.expected_token = text("expectedSequenceToken");
  }
  if (e.code.empty()) e.code = CleanCode(a.error_type);
  return e;
}

std::optional<int64_t> Index(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string IndexText(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : std::string("<nil>");
}

}  // namespace

std::string PutLogEventsOutput::String() const {
  std::string rejected = "<nil>";
  if (RejectedLogEventsInfo) {
    rejected = base::Sprintf(
        "{ExpiredLogEventEndIndex:%s TooNewLogEventStartIndex:%s TooOldLogEventEndIndex:%s}",
        IndexText(RejectedLogEventsInfo->ExpiredLogEventEndIndex),
        IndexText(RejectedLogEventsInfo->TooNewLogEventStartIndex),
        IndexText(RejectedLogEventsInfo->TooOldLogEventEndIndex));
  }
  return base::Sprintf("{NextSequenceToken:%s RejectedLogEventsInfo:%s}", NextSequenceToken,
                       rejected);
}

std::string FixStreamName(std::string_view name) {
  std::string out(name.substr(0, kMaxStreamNameBytes));
  for (char& c : out) {
    if (c == ':' || c == '*') c = '_';
  }
  return out;
}

std::string ResolveEndpoint(const std::string& region) {
  if (base::ToLower(Getenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) != "true") {
    for (const char* name : {"AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "AWS_ENDPOINT_URL"}) {
      if (std::string url = Getenv(name); !url.empty()) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
      }
    }
  }
  const std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://logs." + region + "." + domain;
}

base::Result<std::unique_ptr<Client>> Client::New(const std::string& region, bool auto_create,
                                                  const Options& options) {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("unable to initialize Amazon CloudWatch logs client. err: %v", e), e));
  };
  // Container and instance-role credentials expire after hours: the provider fetches them at the
  // first put, again before they expire and after an expired-token answer. A chain that has none
  // yet fails the puts (and is asked again, with back-off), not the client.
  auto config = s3ext::NewConfig(region, s3ext::DefaultChainProvider());
  if (!config) return fail(config.error());
  config->service = "logs";
  config->endpoint = {ResolveEndpoint(region), true};
  config->max_attempts = options.max_attempts;
  config->retry_base_wait = options.retry_base_wait;
  config->stall_timeout = options.stall_timeout;
  config->clock = options.clock;
  return std::unique_ptr<Client>(
      new Client(std::make_unique<s3ext::Client>(std::move(*config)), auto_create, options));
}

Client::Client(std::unique_ptr<s3ext::Client> svc, bool auto_create, Options options)
    : svc_(std::move(svc)), auto_create_(auto_create), options_(options) {}

Client::~Client() = default;

const std::string& Client::endpoint() const { return svc_->config().endpoint.url; }

// One operation's end: the answer's body, or the error with the service's code (as its kind) and
// the sequence token the service expects, when it names one.
struct Client::Outcome {
  base::Status status;
  std::string body;
  std::string code;
  std::string expected_token;
};

Client::Outcome Client::Call(const base::ContextPtr& ctx, std::string_view op,
                             const std::string& body) {
  s3ext::Client::Call call;
  call.op = op;
  call.headers = {"Content-Type: application/x-amz-json-1.1",
                  "X-Amz-Target: Logs_20140328." + std::string(op)};
  call.body = body;
  call.ctx = ctx;
  call.retry = [](const s3ext::Client::Answer& a) {
    return a.status >= 500 || a.status == 429 || Throttling(ParseError(a).code);
  };
  Outcome out;
  auto a = svc_->Send(call);
  if (!a) {
    out.status = base::Fail(a.error());
    return out;
  }
  if (a->status >= 200 && a->status < 300) {
    out.body = std::move(a->body);
    return out;
  }
  ServiceError e = ParseError(*a);
  std::string text = base::Sprintf("%s: status %d", op, a->status);
  if (!e.code.empty()) text += " " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  if (a->attempts > 1) text += base::Sprintf(" (%d attempts)", a->attempts);
  out.status = base::Fail(base::Error(text, e.code));
  out.code = std::move(e.code);
  out.expected_token = std::move(e.expected_token);
  return out;
}

// Creation does not take the caller's context: once the put found the group or stream missing,
// making them is worth finishing even when that put is given up.
base::Status Client::CreateIfMissing(std::string_view op, const std::string& body) {
  Outcome out = Call(nullptr, op, body);
  if (out.status || out.code == kResourceAlreadyExists) return base::Ok();
  return out.status;
}

base::Result<PutLogEventsOutput> Client::Put(const base::ContextPtr& ctx, const std::string& group,
                                             const std::string& stream,
                                             const std::vector<InputLogEvent>& events) {
  Json req;
  req["logGroupName"] = group;
  req["logStreamName"] = stream;
  Json& list = req["logEvents"] = Json::array();
  for (const InputLogEvent& e : events) {
    list.push_back(Json{{"timestamp", e.Timestamp}, {"message", e.Message}});
  }
  for (int resends = 0;; ++resends) {
    Outcome out = Call(ctx, "PutLogEvents", Dump(req));
    if (out.status) {
      PutLogEventsOutput result;
      Json doc = Json::parse(out.body, nullptr, false);
      if (doc.is_object()) {
        if (auto it = doc.find("nextSequenceToken"); it != doc.end() && it->is_string()) {
          result.NextSequenceToken = it->get<std::string>();
        }
        if (auto it = doc.find("rejectedLogEventsInfo"); it != doc.end() && it->is_object()) {
          result.RejectedLogEventsInfo = RejectedLogEventsInfo{
              Index(*it, "tooNewLogEventStartIndex"), Index(*it, "tooOldLogEventEndIndex"),
              Index(*it, "expiredLogEventEndIndex")};
        }
      }
      return result;
    }
    if (resends >= options_.max_resends) return base::Fail(out.status.error());
    if (out.code == kInvalidSequenceToken) {
      // No expected token: the stream takes the next put without one.
      if (out.expected_token.empty()) {
        req.erase("sequenceToken");
      } else {
        req["sequenceToken"] = out.expected_token;
      }
      continue;
    }
    if (out.code == kResourceNotFound && auto_create_) {
      if (auto st = CreateIfMissing("CreateLogGroup", Dump(Json{{"logGroupName", group}})); !st) {
        return base::Fail(st.error());
      }
      if (auto st = CreateIfMissing("CreateLogStream",
                                    Dump(Json{{"logGroupName", group}, {"logStreamName", stream}}));
          !st) {
        return base::Fail(st.error());
      }
      continue;
    }
    return base::Fail(out.status.error());
  }
}

base::Status Client::PutLogEvents(const base::ContextPtr& ctx, const std::string& group,
                                  const std::string& stream,
                                  const std::vector<InputLogEvent>& events) {
  const base::SysTime start = base::RealClock().Now();
  base::Status st = base::Ok();
  if (events.empty()) {
    span::TrackWithError(ctx, "CloudWatchLogs.PutLogEvents", start, &st);
    return st;
  }
  const std::string fixed = FixStreamName(stream);
  auto out = Put(ctx, group, fixed, events);
  if (!out) st = base::Fail(out.error());
  if (out && out->RejectedLogEventsInfo) {
    const RejectedLogEventsInfo& r = *out->RejectedLogEventsInfo;
    log::Warn(
        "CloudWatch Logs refused events of %d put to %s/%s: too new from index %s, too old up to "
        "index %s, expired up to index %s",
        static_cast<int64_t>(events.size()), group, fixed, IndexText(r.TooNewLogEventStartIndex),
        IndexText(r.TooOldLogEventEndIndex), IndexText(r.ExpiredLogEventEndIndex));
  }
  if (log::TraceOn()) {
    log::Trace("Put log events result out: %v, err: %v", out ? out->String() : std::string("<nil>"),
               st ? std::string("<nil>") : st.error().message());
  }
  span::TrackWithError(ctx, "CloudWatchLogs.PutLogEvents", start, &st);
  return st;
}

}  // namespace mv::cloudwatchlogs
