/*
 * Turns batches of observations into flattened JSON records and delivers them to an HTTP endpoint,
 * a TCP address, or both. Options fill a Destinations value, and a failing option stops
 * construction before a pusher exists. On the push side SortBatch builds the records once and
 * queues one Delivery per destination; on the worker side Send picks SendTCP or SendHTTP by the
 * delivery's path. Both deliveries point at the same record vector, which SendTCP modifies, so the
 * code depends on a single worker taking them in queue order.
 */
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
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::mvport {

namespace {

constexpr std::string_view kMissingOption =
    "missing option option must be defined for http endpoint or tcp host and port details";

std::string Errno(int err) { return std::string(std::strerror(err)); }

// Whole milliseconds left, in the form poll takes. A passed deadline gives 0 and not a negative
// number, which poll would read as "wait without limit". Fractions are cut off, so 0.9 ms left
// also gives 0.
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
    // A signal only restarts the wait, and the remaining time is worked out anew, so repeated
    // signals cannot stretch it past the deadline.
    if (n < 0 && errno == EINTR) continue;
    // poll also reports POLLERR and POLLHUP without being asked, so true means that something
    // happened on the socket, not that it is healthy. Callers learn the outcome from SO_ERROR or
    // from the next send.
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
    // The callback shuts the connection down but leaves closing to this object. The shutdown wakes
    // a poll waiting on the socket, while the descriptor number stays reserved.
    if (ctx) reg_ = ctx->OnCancel([fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
  }
  // The close error, if any; the socket is released either way.
  base::Status Close() {
    // The registration goes first: a cancel arriving after the close could otherwise shut down a
    // descriptor number that the system has since given to something else.
    reg_.Reset();
    // Leaves -1 behind, so the destructor does not close the same number a second time.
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
  return [url = std::move(url)](Destinations& d) {
    d.endpoint = url;
    return base::Ok();
  };
}

Option WithTCPEndpoint(std::string host, uint64_t port) {
  return [host = std::move(host), port](Destinations& d) -> base::Status {
    const std::string text = base::Sprintf("%s:%d", host, port);
    if (port > 65535) return base::Fail(base::Sprintf("address %s: invalid port", text));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // With the port passed as the service string, the returned address already contains it in
    // network byte order.
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      return base::Fail(base::Sprintf("lookup %s: %s", host,
                                      std::string(rc != 0 ? gai_strerror(rc) : "no address")));
    }
    TCPAddress a;
    // Only the first result is kept; further addresses of the host are not tried. The copy has to
    // happen before freeaddrinfo releases the list that res points into.
    std::memcpy(&a.addr, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    a.text = text;
    freeaddrinfo(res);
    d.tcp = std::move(a);
    return base::Ok();
  };
}

Option WithEnvironment(runtime::EnvironmentPtr env) {
  // The send functions dereference the environment without a null check and rely on this
  // replacement.
  return [env = runtime::OrEmpty(std::move(env))](Destinations& d) {
    d.env = env;
    return base::Ok();
  };
}

Option WithTCPTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Destinations& d) -> base::Status {
    d.tcp_timeout = timeout;
    return base::Ok();
  };
}

std::vector<records::FlattenedObservation> BuildRecords(const records::Observations& batch,
                                                        const records::Features& features) {
  std::vector<records::FlattenedObservation> out;
  const bool metrics = features.Contains(records::kDataSetMetric);
  for (const auto& group : batch.Groups) {
    if (!group || !group->Attributes) continue;
    const records::ObservationAttributes& attrs = *group->Attributes;
    const bool texts = features.Contains(attrs.LogType);
    for (const auto& obs : group->Observations) {
      if (!obs) continue;
      // Tests presence, not value, so a stored 0 still counts as a number. The float is preferred
      // when both are set.
      std::optional<double> number = obs->FloatValue ? obs->FloatValue : obs->IntValue;
      const bool text = obs->StringValue.has_value() && texts;
      // Take text "x" and number 3 in a "log" group. If "log" and "metric" are accepted, the
      // record carries "x" and the 3 is dropped; if only "metric" is, the text does not count and
      // the record carries 3.
      if (!text && !(number && metrics)) continue;
      records::FlattenedObservation& r = out.emplace_back();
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

namespace {

stream::AsyncSettings Settings(const records::Features& features, stream::Seams seams) {
  stream::AsyncSettings s;
  s.name = std::string(kPusherName);
  s.features = features;
  // A second worker could serialize the shared records for HTTP while SendTCP is still writing
  // into them; no lock guards that vector.
  s.workers = 1;
  s.capacity = kQueueSize;
  s.refuse_after_stop = false;
  s.seams = std::move(seams);
  return s;
}

}  // namespace

Pusher::Pusher(stream::PusherKey key, const records::Features& features, Destinations destinations,
               stream::Seams seams)
    : AsyncPusher(key, Settings(features, std::move(seams))), dest_(std::move(destinations)) {
  // SortBatch applies the same test before it queues an HTTP delivery, which is why SendHTTP can
  // dereference client_ unchecked.
  if (!dest_.endpoint.empty()) {
    client_ = &NewClient(
        stream::ClientSpec{{"mv-port-agent"},
                           kHTTPAttemptTimeout,
                           nullptr,
                           stream::ClientRetry{kRetryInitialInterval, kRetryMaxTimeout}});
  }
}

base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::vector<Option>& options,
                                                stream::Seams seams) {
  if (options.empty()) return base::Fail(std::string(kMissingOption));
  Destinations dest;
  for (const Option& opt : options) {
    if (auto st = opt(dest); !st) return base::Fail(st.error());
  }
  return stream::MakePusher<Pusher>(features, std::move(dest), std::move(seams));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::MVPortStream& entry) {
  std::vector<Option> options;
  // Port 0 or an empty host skips TCP without an error. This option comes before the HTTP one, so
  // a bad address is the error reported when both are configured.
  if (entry.Port > 0 && !entry.Host.empty()) {
    options.push_back(WithTCPEndpoint(entry.Host, entry.Port));
  }
  if (!entry.Endpoint.empty()) options.push_back(WithHTTPEndpoint(entry.Endpoint));
  // The identity goes with any destination; without one the pusher is refused as before.
  if (!options.empty()) options.push_back(WithEnvironment(env));
  auto p = NewPusher(features, options, stream::InstanceSeams(env));
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Delivery>& items) {
  auto records =
      std::make_shared<std::vector<records::FlattenedObservation>>(BuildRecords(batch, features_));
  // A batch with nothing accepted takes up no queue slot.
  if (records->empty()) return base::Ok();
  if (dest_.tcp) items.push_back({Delivery::Path::kTCP, records});
  if (!dest_.endpoint.empty()) items.push_back({Delivery::Path::kHTTP, records});
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Delivery& delivery) {
  if (delivery.path == Delivery::Path::kTCP) return SendTCP(ctx, *delivery.records);
  return SendHTTP(ctx, *delivery.records);
}

base::Status Pusher::SendHTTP(const base::ContextPtr& ctx,
                              std::vector<records::FlattenedObservation>& records) {
  if (records.empty()) return base::Ok();
  log::Trace("Pushing %d entries to heavy agent", records.size());
  cleanhttp::Request req;
  req.method = "POST";
  req.url = dest_.endpoint;
  req.body = records::ToJSON(records);
  req.ctx = ctx;
  req.headers = {
      {"X-MV-Config-Id", dest_.env->settings.ConfigID},
      {"X-MV-Host", HostName()},
      {"X-MV-Tag", dest_.env->settings.Tag},
  };
  if (auto st = httpext::SendWithCaringResponseCode(*client_, req, "mv-port-pusher"); !st) {
    return base::Fail(base::Sprintf("mv-port-pusher http post failed url: %s, err: %v",
                                    cleanhttp::RedactURL(dest_.endpoint), st.error()));
  }
  return base::Ok();
}

base::Status Pusher::SendTCP(const base::ContextPtr& ctx,
                             std::vector<records::FlattenedObservation>& records) {
  if (records.empty()) return base::Ok();
  const std::string& config_id = dest_.env->settings.ConfigID;
  const std::string& tag = dest_.env->settings.Tag;
  const std::string host = HostName();
  // Stamped before connecting, so the identity stays in the shared records even when this
  // connection fails.
  for (auto& r : records) {
    r.ConfigID = config_id;
    r.Tag = tag;
    r.Host = host;
  }
  std::string line = records::ToJSON(records);
  line += '\n';

  const TCPAddress& a = *dest_.tcp;
  Socket sock(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    return base::Fail(base::Sprintf("dial tcp %s: socket: %s", a.text, Errno(errno)));
  }
  sock.WatchContext(ctx);
  const auto connect_deadline = std::chrono::steady_clock::now() + dest_.tcp_timeout;
  // On a non-blocking socket connect usually returns at once with EINPROGRESS, and the result has
  // to be waited for. Any other error is final.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(base::Sprintf("dial tcp %s: connect: %s", a.text, Errno(errno)));
    }
    if (!WaitFd(sock.fd(), POLLOUT, connect_deadline)) {
      return base::Fail(base::Sprintf("dial tcp %s: i/o timeout", a.text));
    }
    // Being writable does not prove the connection was made, since a refused one also becomes
    // ready. SO_ERROR holds the real result, 0 for success.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::Sprintf("dial tcp %s: connect: %s", a.text, Errno(err)));
  }
  // A cancel has shut the socket down, so stopping here returns the context's error and not a
  // misleading write error.
  if (ctx && ctx->Done()) return ctx->Err();

  base::Status write_st = base::Ok();
  // The write gets its own deadline, so with the default of 10 s the connect and write waits can
  // add up to about 20 s. It is fixed before the loop, so partial progress does not extend it.
  const auto write_deadline = std::chrono::steady_clock::now() + dest_.tcp_timeout;
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL makes a broken connection return an error where SIGPIPE could end the process.
    // A send may take only part: if 4 of 10 bytes go, off becomes 4 and the next call offers the
    // other 6.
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
  // A close error is only logged; the item's result is that of the write.
  if (auto st = sock.Close(); !st) {
    log::Error("error occurred while closing to connection, server %s, err: %v", a.text,
               st.error());
  }
  return write_st;
}

}  // namespace mv::mvport
