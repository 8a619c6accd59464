// The event stream of the Kubernetes API client: one watch request after another, read line by
// line as the answer arrives.
#include <chrono>
#include <cstring>

#include "base/sprintf.h"
#include "base/timeconv.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/k8sext/client.h"
#include "pkg/log/log.h"

namespace mv::k8sext {
namespace {

using internal::StatusText;

// Cuts a body that arrives in pieces into lines (each with its line feed). Lines that lie whole
// inside one piece are handed over in place; only a line split across pieces is copied into the
// 4096-byte buffer, which grows for a longer line.
class LineReader {
 public:
  LineReader() { partial_.reserve(4096); }

  // Calls `line` for every complete line; stops early, returning false, when it does.
  template <typename Fn>
  bool Feed(std::string_view chunk, Fn&& line) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        return true;
      }
      std::string_view whole = chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      if (!partial_.empty()) {
        partial_.append(whole);
        const bool go_on = line(std::string_view(partial_));
        partial_.clear();
        if (!go_on) return false;
      } else if (!line(whole)) {
        return false;
      }
    }
    return true;
  }

  bool HasPartial() const { return !partial_.empty(); }

 private:
  std::string partial_;
};

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<base::SysTime> ParseUTCTimestamp(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Sprintf("parsing time %q: %s", s, why));
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T') {
    return bad("not an RFC 3339 date");
  }
  size_t at = 11;
  if (Digits(s, at, 2, hour)) {
    at += 2;
  } else if (Digits(s, at, 1, hour)) {
    at += 1;
  } else {
    return bad("no hour");
  }
  if (at >= s.size() || s[at] != ':' || !Digits(s, at + 1, 2, minute) || at + 3 >= s.size() ||
      s[at + 3] != ':' || !Digits(s, at + 4, 2, second)) {
    return bad("no minutes and seconds");
  }
  at += 6;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t first = at;
    int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return bad("empty fraction of a second");
  }
  if (at + 1 != s.size() || s[at] != 'Z') return bad("the zone is not Z");
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (month < 1 || month > 12) return bad("month out of range");
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  // Chrono's own arithmetic overflows for years the time point cannot hold (before 1677-09-21
  // or after 2262-04-11); such a time is unreadable like any other bad one.
  auto t = base::TimeFromCivil({year, month, day, hour, minute, second, nanos, 0});
  if (!t) return bad("year out of range");
  return *t;
}

struct APIClient::StreamResult {
  // A 200 answer was read as a stream; `ended` is when it ended.
  bool read = false;
  base::SysTime ended;
};

void APIClient::WatchEvents(const base::ContextPtr& ctx, const base::Chan<WatchedEventPtr>& events,
                            std::optional<base::Chan<Empty>> stop) const {
  base::Clock& clock = ctx->clock();
  // Events up to this moment were handed over already, or came before the watch began.
  base::SysTime after = clock.Now();
  while (!ctx->Done()) {
    StreamResult r = InitiateListEvents(ctx, events, after);
    if (r.read) after = r.ended;
    if (ctx->Done()) break;
    log::Debug("K8s event watcher will sleep for %v and try streaming events again", kWatchPause);
    if (!base::Sleep(ctx, kWatchPause)) break;
  }
  log::Debug("K8s event watch is terminating because context is done");
  if (stop) (void)stop->Send(Empty{});
}

APIClient::StreamResult APIClient::InitiateListEvents(const base::ContextPtr& ctx,
                                                      const base::Chan<WatchedEventPtr>& events,
                                                      base::SysTime after) const {
  StreamResult result;
  cleanhttp::Request req;
  req.method = "GET";
  req.url = base::Sprintf("%s/api/v1/events?watch=true", server_uri_);
  req.headers = {{"Authorization", "Bearer " + token_}};
  req.secrets = {token_};
  req.ctx = ctx;
  const std::string shown = cleanhttp::RedactURL(req.url, req.secrets);
  log::Debug("K8s event watcher is starting streaming events");

  LineReader reader;
  bool streaming = false;
  bool gave_way = false;
  std::string refused;  // the start of an unsuccessful answer's body
  auto started = [&] {
    if (streaming) return;
    streaming = true;
    log::Debug("Started streaming k8s events that occurs after %v", after);
  };
  auto on_line = [&](std::string_view line) {
    auto ev = DecodeWatchedEvent(line);
    if (!ev) {
      log::Error("Failed to decode k8s event to json, err: %v", ev.error());
      if (log::TraceOn()) {
        log::Error("K8s event line %q unmarshal failed with err: %v", line, ev.error());
      }
      return true;
    }
    auto ts = ParseUTCTimestamp(ev->Object.LastTimestamp);
    if (!ts) {
      log::Error("Failed to parse k8s event's LastTimestamp: %q, err: %v", ev->Object.LastTimestamp,
                 ts.error());
      return true;
    }
    if (*ts > after) {
      if (!events.Send(ctx, std::make_shared<const WatchedEvent>(std::move(*ev)))) {
        gave_way = true;
        return false;
      }
    }
    return !ctx->Done();
  };
  req.on_body = [&](const cleanhttp::Response& head, std::string_view chunk) {
    if (head.status != 200) {
      // Refusals are not events; keep enough of the answer to tell why.
      if (refused.size() < kMaxQuotedBody) {
        refused.append(chunk.substr(0, kMaxQuotedBody - refused.size()));
      }
      return true;
    }
    started();
    return reader.Feed(chunk, on_line);
  };

  auto resp = http_->Do(req);
  if (ctx->Done() || gave_way) {
    result.read = streaming;
    result.ended = ctx->clock().Now();
    return result;
  }
  if (!resp) {
    if (streaming) {
      log::Error("Failed to read from k8s event response stream, err: %v", resp.error());
      result.read = true;
      result.ended = ctx->clock().Now();
    } else {
      log::Error("unable to get k8s events from api, %v", resp.error());
    }
    return result;
  }
  if (resp->status != 200) {
    log::Error("k8s event watch not ok response, url: %s, status: %s, response: %s", shown,
               StatusText(*resp), cleanhttp::MaskSecrets(refused, req.secrets));
    return result;
  }
  started();
  if (resp->body_error) {
    log::Error("Failed to read from k8s event response stream, err: %v", *resp->body_error);
  } else if (reader.HasPartial()) {
    log::Error("Failed to read from k8s event response stream, err: %v",
               "unexpected EOF in the middle of a line");
  } else {
    log::Debug("K8s event response stream ended");
  }
  result.read = true;
  result.ended = ctx->clock().Now();
  return result;
}

}  // namespace mv::k8sext
