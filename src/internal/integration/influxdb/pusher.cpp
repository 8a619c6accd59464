/*
 * Writes accepted observations to InfluxDB as line protocol over HTTP, on the thread that calls
 * `BatchPush`. `NewPusher` prepares the write URL, the client and the credentials. `BatchPush`
 * then walks a batch, gathers the text and number lines of one group at a time and has `submit`
 * post them. No queue stands in between, so the errors returned are those of the batch's own
 * requests. Concurrent calls share the time of the last log line, from which `NextLogTime` derives
 * distinct times, and `Stop` makes later batches fail before it stops the client.
 */
#include "internal/integration/influxdb/pusher.h"

#include <openssl/evp.h>

#include <cctype>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/pusher.h"
#include "internal/integration/stream/walk.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::influxdb {
namespace {

using base::Sprintf;

constexpr std::string_view kLabel = "influxDB";

struct ParsedURL {
  std::string scheme;
  std::string userinfo;  // with its "@", when given
  std::string hostname;  // without port or brackets
  bool has_authority = false;
};

base::Error ParseError(const std::string& url, std::string_view why) {
  return base::Error(Sprintf("parse %q: %s", url, why));
}

// A scheme starts with a letter; digits, plus, minus and dot count only from the second character
// on.
bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Enough of a URL parse for the write URL: scheme, user part and host name; the path, query and
// fragment are replaced anyway.
base::Result<ParsedURL> ParseEndpoint(const std::string& url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(ParseError(url, "net/url: invalid control character in URL"));
    }
  }
  ParsedURL u;
  std::string_view rest = url;
  size_t i = 0;
  while (i < rest.size() && SchemeChar(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return base::Fail(ParseError(url, "missing protocol scheme"));
    u.scheme = std::string(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return base::Fail(ParseError(url, "missing protocol scheme"));
  }
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  u.has_authority = true;
  // Ends at the first slash, question mark or hash, or takes the whole rest when there is none. An
  // authority of "me:pw@db:99" is split into the user part "me:pw@" and the host name "db".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" separates, so a password may contain one itself.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Brackets enclose an IPv6 address, whose colons must not be taken for the start of a port. They
  // are dropped here, and `MakeWriteURL` puts them back.
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(ParseError(url, "missing ']' in host"));
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      return base::Fail(ParseError(url, Sprintf("invalid port %q after host", after)));
    }
    u.hostname = std::string(host.substr(1, close - 1));
    return u;
  }
  // The port is checked for digits and then dropped, as the write URL takes its port from
  // elsewhere. An empty one, as in "db:", passes.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return base::Fail(
            ParseError(url, Sprintf("invalid port %q after host", host.substr(colon))));
      }
    }
    host = host.substr(0, colon);
  }
  // Bytes from 0x80 up are let through, so UTF-8 names are accepted. A colon is not, which catches
  // IPv6 addresses without brackets: "::1" loses "1" as its port, and the ":" left over is
  // refused.
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                    c == '_' || c == '~' || c == '%' || c == '!' || c == '$' || c == '&' ||
                    c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
                    c == ';' || c == '=' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) {
      return base::Fail(
          ParseError(url, Sprintf("invalid character %q in host name", std::string(1, c))));
    }
  }
  u.hostname = std::string(host);
  return u;
}

// Line breaks would end the line early; they become blanks, which are escaped then.
template <typename Special>
void AppendEscaped(std::string& out, std::string_view text, Special special) {
  for (char c : text) {
    // Has to come before the test below, so that the blank put in place of a line break is escaped
    // like any other.
    if (c == '\n' || c == '\r') c = ' ';
    if (special(c)) out.push_back('\\');
    out.push_back(c);
  }
}

std::string Base64(std::string_view in) {
  // `EVP_EncodeBlock` writes 4 characters for every started group of 3 bytes and then a NUL, hence
  // the extra byte. For 4 input bytes that is 4 * 2 + 1 = 9. Its result does not count the NUL, so
  // the resize below leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// For measurement names, where an equals sign needs no escape. In tag values it does, as it would
// otherwise read as the separator of key and value.
void AppendName(std::string& out, std::string_view name) {
  AppendEscaped(out, name, [](char c) { return c == ' ' || c == ','; });
}

void AppendTagValue(std::string& out, std::string_view value) {
  AppendEscaped(out, value, [](char c) { return c == ' ' || c == ',' || c == '='; });
}

// For text between double quotes, where only the quote and the backslash need an escape. Line
// breaks are kept, unlike in names and tag values.
void AppendFieldString(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

// The port always comes from the argument, with 0 standing for `kDefaultPort`; one written in the
// endpoint is ignored, as are its path and query. Scheme, user part and host name are carried
// over.
base::Result<std::string> MakeWriteURL(const std::string& endpoint, uint64_t port,
                                       const std::string& database) {
  auto u = ParseEndpoint(endpoint);
  if (!u) return base::Fail(u.error());
  std::string host = u->hostname;
  // Only an IPv6 address still has a colon at this point, and without brackets its end could not
  // be told from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out;
  if (!u->scheme.empty()) out += u->scheme + ":";
  out += "//" + u->userinfo + Sprintf("%s:%d", host, port == 0 ? kDefaultPort : port);
  out += "/write?db=" + database;
  return out;
}

base::Result<std::shared_ptr<Pusher>> NewPusher(
    const records::Features& features, const std::string& env, const std::string& endpoint,
    uint64_t port, const std::string& database, const tlsext::Config& tls, const std::string& token,
    const std::string& username, const std::string& password, PusherOptions options) {
  auto url = MakeWriteURL(endpoint, port, database);
  if (!url) {
    return base::Fail(
        base::Error::Wrap(Sprintf("invalid influxdb config err %v", url.error()), url.error()));
  }

  auto tls_conf = tlsext::LoadTLSConfig(tls);
  tlsext::TLSConfigPtr conf;
  if (tls_conf) {
    conf = *tls_conf;
  } else {
    log::Error("invalid tls config %v using default conf", tls_conf.error());
    conf = tlsext::DefaultTLSConfig();
  }

  std::shared_ptr<Pusher> p(new Pusher());
  p->endpoint_ = std::move(*url);
  // `Name()` appears in log lines and errors, so the password and token are passed along for
  // masking.
  p->name_ = stream::NameWithURL("InfluxDBPusher: ", p->endpoint_, {password, token});
  p->db_ = database;
  p->client_ = stream::NewHTTPClient(stream::ClientSpec{.names = {"influxdb"},
                                                        .timeout = options.timeout,
                                                        .tls = conf,
                                                        .retry = {},
                                                        .health = options.health,
                                                        .client_names = options.client_names});
  p->features_ = features;
  p->env_ = env;
  p->host_ = host::HostName();
  p->token_ = token;
  p->username_ = username;
  p->password_ = password;
  p->now_ = options.now ? std::move(options.now) : &SystemNow;
  return p;
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::InfluxDBStream& entry) {
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  tlsext::Config tls;
  if (entry.TLS) {
    const config::TLS& t = *entry.TLS;
    // Filled by position. If the order of the fields in `tlsext::Config` changes, this list has to
    // follow, or paths end up in the wrong places.
    tls = tlsext::Config{t.DisableVerify, t.CAFile,      t.CAPath,        t.CRTFile,
                         t.KeyFile,       t.KeyPassword, t.ClientAuthType};
  }
  PusherOptions options;
  options.health = &instance->health();
  options.client_names = &instance->services->http_names();
  auto p = NewPusher(features, instance->settings.Tag, entry.Endpoint, entry.Port, entry.DB, tls,
                     entry.Token, entry.HTTPUsername, entry.HTTPPassword, std::move(options));
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

// Harmless after an explicit stop, since `Stop` does its work only once.
Pusher::~Pusher() { (void)Stop(); }

// Returns strictly rising times, also across threads and when the clock stands still or steps
// back. InfluxDB overwrites a point that has the same measurement, tags and time, so equal times
// would lose log lines. With a last time of 100, a clock at 100 gives 101 and a clock at 250 gives
// 250.
int64_t Pusher::NextLogTime() {
  const int64_t now = now_();
  int64_t last = last_log_time_.load();
  for (;;) {
    const int64_t next = now > last ? now : last + 1;
    // On failure this loads the current value into `last`, so the next round starts from what
    // another thread has stored.
    if (last_log_time_.compare_exchange_weak(last, next)) return next;
  }
}

// `transport_failed` is set only when the exchange gave no response. A refusing status leaves it
// alone, so the caller goes on with its other requests.
base::Status Pusher::submit(const std::string& body, bool& transport_failed) {
  cleanhttp::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = body;
  // A token takes precedence; user name and password are used only without one. What is sent is
  // also listed in `req.secrets`.
  if (!token_.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.secrets.push_back(token_);
  } else if (!username_.empty() || !password_.empty()) {
    req.headers.emplace_back("Authorization", "Basic " + Base64(username_ + ":" + password_));
    if (!password_.empty()) req.secrets.push_back(password_);
  }
  // The same judgement as httpext::SendWithCaringResponseCode, which cannot tell a failed
  // exchange from a refused one.
  auto resp = client_->Do(req);
  if (!resp) {
    transport_failed = true;
    return base::Fail(resp.error());
  }
  if (resp->status >= 200 && resp->status <= 299) {
    if (log::TraceOn()) log::Trace("%s returned status code: %v", kLabel, resp->status);
    return base::Ok();
  }
  // The response body gets into the error only while tracing is on, and then cut by `CapBody`.
  if (log::TraceOn()) {
    std::string capped = httpext::CapBody(resp->body);
    log::Trace("%s status code: %d - response body: %s", kLabel, resp->status, capped);
    return base::Fail(Sprintf("%s returned unexpected status code: %v response: %s", kLabel,
                              resp->status, capped));
  }
  return base::Fail(Sprintf("%s returned unexpected status code: %v", kLabel, resp->status));
}

base::Status Pusher::BatchPush(const records::Observations& batch) {
  if (!running_.load()) {
    return base::Fail(Sprintf("%s is not running so cannot process BatchPush", Name()));
  }
  base::MultiError errs;
  bool transport_failed = false;
  int skipped = 0;
  std::string header, logs, metrics;
  auto send = [&](const std::string& body, std::string_view what) {
    if (body.empty()) return;
    // Once an exchange has failed, further bodies are only counted. An unreachable server thus
    // costs a batch one failed request instead of up to two per group.
    if (transport_failed) {
      ++skipped;
      return;
    }
    if (auto st = submit(body, transport_failed); !st) {
      errs.Append(base::Error::Wrap(
          Sprintf("failed InfluxDB during submit %s, err: %v", what, st.error()), st.error()));
    }
  };
  // Per group its log lines, then its metric lines.
  auto flush = [&] {
    send(logs, "logs");
    send(metrics, "metrics");
    logs.clear();
    metrics.clear();
  };
  const records::ObservationGroup* current = nullptr;
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    // Relies on the walk delivering the observations of a group together. `current` starts as
    // null, so the first one flushes two empty bodies, which `send` ignores.
    if (a.group != current) {
      flush();
      current = a.group;
      MakeHeader(header, *a.attrs);
    }
    if (a.kind == stream::ValueKind::kText) {
      logs += header;
      // Has to follow the header directly, because the tags end at the first blank. An empty id is
      // left out, since line protocol has no empty tag values.
      if (auto it = a.obs->Tags.find(std::string(records::kTagCaptureID));
          it != a.obs->Tags.end() && !it->second.empty()) {
        logs += ",mvac=";
        AppendTagValue(logs, it->second);
      }
      logs += " message=\"";
      AppendFieldString(logs, a.text);
      logs += "\" ";
      // Log lines get a distinct time from the pusher's clock, while metric lines below keep the
      // observation's own timestamp.
      logs += std::to_string(NextLogTime());
      logs += '\n';
      return;
    }
    metrics += header;
    metrics += " value=";
    metrics += stream::NumberText(a.number);
    metrics += ' ';
    metrics += std::to_string(a.obs->Timestamp);
    metrics += '\n';
  });
  // The walk flushes only when another group begins, so the last group is sent here.
  flush();
  if (skipped > 0) {
    errs.Append(base::Error(
        Sprintf("skipped %d InfluxDB requests of this batch after a transport failure", skipped)));
  }
  return errs.ErrorOrNil();
}

// Builds the measurement name and the tags shared by the lines of a group, such as
// "errors,env=prod,host=h1,kind=File,source=app". For the source type "system" the source tag is
// left out.
void Pusher::MakeHeader(std::string& out, const records::ObservationAttributes& attrs) const {
  out.clear();
  AppendName(out, attrs.Name);
  out += ",env=";
  AppendTagValue(out, env_);
  out += ",host=";
  AppendTagValue(out, host_);
  out += ",kind=";
  AppendTagValue(out, attrs.SourceType);
  if (attrs.SourceType != "system") {
    out += ",source=";
    AppendTagValue(out, attrs.SourceName);
  }
}

base::Status Pusher::Stop() {
  // The exchange lets one caller through to stop the client; the others return at once, perhaps
  // before it has stopped. Clearing the flag first refuses new batches meanwhile, but a batch
  // already past its check carries on.
  if (!running_.exchange(false)) return base::Ok();
  log::Debug("%s is stopping", Name());
  client_->Stop();
  log::Debug("%s stopped", Name());
  return base::Ok();
}

}  // namespace mv::influxdb
