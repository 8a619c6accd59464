#include "internal/integration/mvport/pusher.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "internal/runtime/runtime.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/host/host.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::integration::mvport {

namespace {

constexpr std::string_view kMissingOption =
    "missing option option must be defined for http endpoint or tcp host and port details";

std::string Errno(int err) { return std::string(std::strerror(err)); }

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Closes the socket when the worker's context ends, so a send in progress gives up at once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    reg_.Reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void WatchContext(const base::ContextPtr& ctx) {
    if (ctx) reg_ = ctx->OnCancel([fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
  }
  // The close error, if any; the socket is released either way.
  base::Status Close() {
    reg_.Reset();
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return base::Fail(Errno(errno));
    return base::Ok();
  }

 private:
  int fd_;
  base::CancelRegistration reg_;
};

}  // namespace

Option WithHTTPEndpoint(std::string url) {
  return [url = std::move(url)](Pusher& p) {
    p.endpoint_ = url;
    return base::Ok();
  };
}

Option WithTCPEndpoint(std::string host, uint64_t port) {
  return [host = std::move(host), port](Pusher& p) -> base::Status {
    const std::string text = base::Sprintf("%s:%d", host, port);
    if (port > 65535) return base::Fail(base::Sprintf("address %s: invalid port", text));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      return base::Fail(base::Sprintf("lookup %s: %s", host,
                                      std::string(rc != 0 ? gai_strerror(rc) : "no address")));
    }
    Pusher::TCPAddr a;
    std::memcpy(&a.addr, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    a.text = text;
    freeaddrinfo(res);
    p.tcp_addr_ = std::move(a);
    return base::Ok();
  };
}

Option WithTCPTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Pusher& p) -> base::Status {
    p.tcp_timeout_ = timeout;
    return base::Ok();
  };
}

std::vector<types::FlattenedObservation> BuildRecords(const types::Observations& batch,
                                                      const types::Features& features) {
  std::vector<types::FlattenedObservation> out;
  const bool metrics = features.Contains(core::kDataSetMetric);
  for (const auto& group : batch.Groups) {
    if (!group || !group->Attributes) continue;
    const types::ObservationAttributes& attrs = *group->Attributes;
    const bool texts = features.Contains(attrs.LogType);
    for (const auto& obs : group->Observations) {
      if (!obs) continue;
      std::optional<double> number = obs->FloatValue ? obs->FloatValue : obs->IntValue;
      const bool text = obs->StringValue.has_value() && texts;
      if (!text && !(number && metrics)) continue;
      types::FlattenedObservation& r = out.emplace_back();
      r.Name = attrs.Name;
      r.SourceType = attrs.SourceType;
      r.SourceName = attrs.SourceName;
      r.StatType = attrs.StatType;
      r.LogType = attrs.LogType;
      r.Timestamp = obs->Timestamp;
      r.CustomTags = obs->Tags;
      // The group's tags win over the observation's own.
      for (const auto& [k, v] : attrs.CustomTags) r.CustomTags[k] = v;
      if (text) {
        r.LogMessage = *obs->StringValue;
      } else {
        r.MetricValue = number;
      }
    }
  }
  return out;
}

Pusher::Pusher(types::Features features)
    : tag_(runtime::GetTag()), host_(host::HostName()), features_(std::move(features)) {}

Pusher::~Pusher() { (void)Stop(); }

base::Result<std::shared_ptr<Pusher>> NewPusher(const types::Features& features,
                                                const std::vector<Option>& options) {
  if (options.empty()) return base::Fail(std::string(kMissingOption));
  std::shared_ptr<Pusher> p(new Pusher(features));
  for (const Option& opt : options) {
    if (auto st = opt(*p); !st) return base::Fail(st.error());
  }
  if (!p->endpoint_.empty()) {
    std::vector<httpext::Option> http_opts = {
        httpext::WithStat(),
        httpext::WithRetry(kRetryInitialInterval, kRetryMaxTimeout, {{500, 599}}),
    };
    if (log::TraceOn()) http_opts.push_back(httpext::WithTracing());
    p->cl_ = httpext::NewClient({"mv-port-agent"}, cleanhttp::DefaultClient(kHTTPAttemptTimeout),
                                std::move(http_opts));
  }
  p->is_running_.store(1);
  p->streamer_ = NewStreamer(std::string(kPusherName), kQueueSize, 1);
  p->streamer_->Start();
  return p;
}

base::Status Pusher::BatchPush(const types::Observations& batch) {
  auto list =
      std::make_shared<std::vector<types::FlattenedObservation>>(BuildRecords(batch, features_));
  if (list->empty()) return base::Ok();
  auto step = [](auto send) {
    return [send](const base::ContextPtr& ctx, std::any& data) -> base::Status {
      const Records* records = std::any_cast<Records>(&data);
      if (records == nullptr || !*records) {
        return base::Fail("mv-port-pusher got an item without a record list");
      }
      return send(ctx, *records);
    };
  };
  if (tcp_addr_) {
    Item item;
    item.Data = list;
    item.Do =
        step([this](const base::ContextPtr& ctx, const Records& r) { return SendTCP(ctx, r); });
    streamer_->Push(std::move(item));
  }
  if (!endpoint_.empty()) {
    Item item;
    item.Data = list;
    item.Do =
        step([this](const base::ContextPtr& ctx, const Records& r) { return SendHTTP(ctx, r); });
    streamer_->Push(std::move(item));
  }
  return base::Ok();
}

base::Status Pusher::SendHTTP(const base::ContextPtr& ctx, const Records& records) {
  if (records->empty()) return base::Ok();
  log::Trace("Pushing %d entries to heavy agent", records->size());
  cleanhttp::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = types::ToJSON(*records);
  req.ctx = ctx;
  req.headers = {
      {"X-MV-Config-Id", runtime::GetConfigID()},
      {"X-MV-Host", host::HostName()},
      {"X-MV-Tag", runtime::GetTag()},
  };
  if (auto st = httpext::SendWithCaringResponseCode(*cl_, req, "mv-port-pusher"); !st) {
    return base::Fail(base::Sprintf("mv-port-pusher http post failed url: %s, err: %v",
                                    cleanhttp::RedactURL(endpoint_), st.error()));
  }
  return base::Ok();
}

base::Status Pusher::SendTCP(const base::ContextPtr& ctx, const Records& records) {
  if (records->empty()) return base::Ok();
  const std::string config_id = runtime::GetConfigID();
  const std::string tag = runtime::GetTag();
  const std::string& host = host::HostName();
  for (auto& r : *records) {
    r.ConfigID = config_id;
    r.Tag = tag;
    r.Host = host;
  }
  std::string line = types::ToJSON(*records);
  line += '\n';

  const TCPAddr& a = *tcp_addr_;
  Socket sock(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    return base::Fail(base::Sprintf("dial tcp %s: socket: %s", a.text, Errno(errno)));
  }
  sock.WatchContext(ctx);
  const auto connect_deadline = std::chrono::steady_clock::now() + tcp_timeout_;
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(base::Sprintf("dial tcp %s: connect: %s", a.text, Errno(errno)));
    }
    if (!WaitFd(sock.fd(), POLLOUT, connect_deadline)) {
      return base::Fail(base::Sprintf("dial tcp %s: i/o timeout", a.text));
    }
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Sprintf("dial tcp %s: connect: %s", a.text, Errno(err)));
  }
  if (ctx && ctx->Done()) return ctx->Err();

  base::Status write_st = base::Ok();
  const auto write_deadline = std::chrono::steady_clock::now() + tcp_timeout_;
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::send(sock.fd(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitFd(sock.fd(), POLLOUT, write_deadline)) continue;
      write_st = base::Fail(base::Sprintf("write tcp %s: i/o timeout", a.text));
      break;
    }
    write_st = base::Fail(base::Sprintf("write tcp %s: %s", a.text, Errno(errno)));
    break;
  }
  if (auto st = sock.Close(); !st) {
    log::Error("error occurred while closing to connection, server %s, err: %v", a.text,
               st.error());
  }
  return write_st;
}

base::Status Pusher::Stop() {
  int32_t expected = 1;
  if (!is_running_.compare_exchange_strong(expected, 0)) return base::Ok();
  log::Debug("%s is stopping", kPusherName);
  base::Status st = streamer_->Stop();
  if (cl_) cl_->Stop();
  log::Debug("%s stopped", kPusherName);
  return st;
}

}  // namespace mv::integration::mvport
