/*
 * Builds the Kubernetes API clients from a pod's mounted credentials and uses them to list pods. A
 * getter goes through the locked slot of its client: if the slot is empty, the token, address and
 * TLS settings are read, wrapped in an instrumented HTTP client and stored for later calls. Pod
 * queries then run on that immutable client, which adds the bearer token, sends the request and
 * decodes the answer. Settings therefore have to be in place before the first successful getter
 * call.
 */
#include "pkg/k8sext/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/query_escape.h"
#include "base/sprintf.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/log/log.h"
#include "pkg/tlsext/tls.h"

namespace mv::k8sext {
namespace {

using internal::StatusText;

// What the client maker hands back: the HTTP client and what it read for it.
struct Made {
  std::unique_ptr<cleanhttp::Doer> doer;
  std::string token;
  std::string server_uri;
};

// Reads until end of file instead of asking for the size first, so the length need not be known; a
// failure part way drops what was read.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::Sprintf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A path that can't be examined counts as missing.
bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as that file.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty gets the fallback too, which keeps the address from ending up
  // without a host or port.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

// Only the token is mandatory: without it no client is made, while a missing CA file or a failed
// TLS load still yields one.
base::Result<Made> GetProdClient(std::chrono::nanoseconds timeout, const std::string& dir,
                                 const std::string& address) {
  Made made;
  // Kept byte for byte: the platform writes the token without a line end.
  auto token = ReadWholeFile(tlsext::CleanPath(dir + "/token"));
  if (!token) return base::Fail(base::Sprintf("service token is unavailable, %v", token.error()));
  made.token = std::move(*token);
  made.server_uri = address.empty() ? InClusterAddress() : address;
  while (made.server_uri.ends_with("/")) made.server_uri.pop_back();

  tlsext::Config conf;
  // The path is set only when the file exists; otherwise the configuration is loaded with its
  // defaults.
  if (const std::string ca = tlsext::CleanPath(dir + "/ca.crt"); FileExists(ca)) conf.CAFile = ca;
  tlsext::TLSConfigPtr tls;
  if (auto loaded = tlsext::LoadTLSConfig(conf); loaded) {
    tls = *loaded;
  } else {
    log::Error("kubernetes api client invalid tls config %v using default conf", loaded.error());
  }
  // Null TLS settings give the transport's defaults: TLS 1.2 at least, the system's roots.
  made.doer = cleanhttp::CustomTLSClient(timeout, std::move(tls));
  return made;
}

std::vector<httpext::Option> HTTPExtOpts(health::Registry* health, httpext::ClientNames* names) {
  std::vector<httpext::Option> opts = {
      httpext::WithStat(),
      httpext::WithRetry(kRetryInitialInterval, kRetryMaxTime, {{500, 599}}),
  };
  if (health != nullptr) opts.push_back(httpext::WithHealthRegistry(*health));
  if (names != nullptr) opts.push_back(httpext::WithNames(*names));
  // Decided once, when the client is made: turning trace logging on later does not add this layer
  // to a client already stored.
  if (log::TraceOn()) opts.push_back(httpext::WithTracing());
  return opts;
}

}  // namespace

namespace internal {

std::string StatusText(const cleanhttp::Response& resp) {
  // HTTP/2 answers carry no reason phrase, so the code may be all there is to show.
  if (resp.reason.empty()) return std::to_string(resp.status);
  return base::Sprintf("%d %s", resp.status, resp.reason);
}

}  // namespace internal

APIClient::APIClient(std::unique_ptr<httpext::Client> http, std::string token,
                     std::string server_uri)
    : http_(std::move(http)), token_(std::move(token)), server_uri_(std::move(server_uri)) {}

// The member pointer lets one function fill either slot. The lock is held while the files are
// read, so threads that arrive together wait for the first and then share its client instead of
// building their own.
base::Result<APIClientPtr> Clients::Get(APIClientPtr Clients::*slot, bool request) {
  std::lock_guard lock(mu_);
  if (this->*slot) return this->*slot;
  // Zero stands for no time-out, which the watch client needs because an event stream may stay
  // open indefinitely.
  const std::chrono::nanoseconds timeout = request ? request_timeout_ : std::chrono::nanoseconds(0);
  auto made = GetProdClient(timeout, service_account_dir_, server_address_);
  if (!made) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("unable to get k8s api client %v", made.error()), made.error()));
  }
  auto http = httpext::NewClient({request ? "k8sapi" : "k8s-watch-api"}, std::move(made->doer),
                                 HTTPExtOpts(health_, names_));
  // The slot is assigned last, after every step that can fail, so it holds either nothing or a
  // complete client.
  this->*slot = std::make_shared<const APIClient>(std::move(http), std::move(made->token),
                                                  std::move(made->server_uri));
  return this->*slot;
}

base::Result<APIClientPtr> Clients::Request() { return Get(&Clients::request_, true); }
base::Result<APIClientPtr> Clients::Watch() { return Get(&Clients::watch_, false); }

// Takes the same lock as the client maker, so the directory can't change while a client is being
// built from it.
void Clients::SetServiceAccountDir(std::string dir) {
  std::lock_guard lock(mu_);
  service_account_dir_ = std::move(dir);
}

void Clients::SetServerAddress(std::string address) {
  std::lock_guard lock(mu_);
  server_address_ = std::move(address);
}

void Clients::SetRequestTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  request_timeout_ = timeout;
}

// Initialization of a local static runs once, even when several threads make the first call
// together.
Clients& ProcessClients() {
  static Clients* process = new Clients();  // never destroyed: tasks may use it to the end
  return *process;
}

base::Result<APIClientPtr> GetAPIClient() { return ProcessClients().Request(); }
base::Result<APIClientPtr> GetWatchAPIClient() { return ProcessClients().Watch(); }

void SetServiceAccountDir(std::string dir) {
  ProcessClients().SetServiceAccountDir(std::move(dir));
}
void SetServerAddress(std::string address) {
  ProcessClients().SetServerAddress(std::move(address));
}

std::string InClusterAddress() {
  std::string host = EnvOr("KUBERNETES_SERVICE_HOST", "kubernetes.default.svc");
  const std::string port = EnvOr("KUBERNETES_SERVICE_PORT", "443");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + port;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // A first estimate only: each escaped byte grows to three characters, and the string then
  // expands as needed.
  out.reserve(s.size());
  base::QueryEscapeTo(s, out);
  return out;
}

base::Result<PodList> APIClient::GetPodsByNode(std::string_view node,
                                               const base::ContextPtr& ctx) const {
  // The selector is itself a query value, so its "=" must be escaped: node "n1" gives
  // "fieldSelector=spec.nodeName%3Dn1".
  const std::string selector = base::Sprintf("spec.nodeName=%s", node);
  return GetPodsByFilter(base::Sprintf("fieldSelector=%s", QueryEscape(selector)), ctx);
}

// The query goes into the address as it is, so the caller must have escaped its values.
base::Result<PodList> APIClient::GetPodsByFilter(std::string_view query,
                                                 const base::ContextPtr& ctx) const {
  cleanhttp::Request req;
  req.method = "GET";
  req.url = base::Sprintf("%s/api/v1/pods/?%s", server_uri_, query);
  req.headers = {{"Authorization", "Bearer " + token_}};
  req.secrets = {token_};
  req.ctx = ctx;
  // The error texts below use this redacted form, never the address that was sent.
  const std::string shown = cleanhttp::RedactURL(req.url, req.secrets);
  auto resp = http_->Do(req);
  if (!resp) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("unable to get pod meta from api, url: %s, err: %v", shown, resp.error()),
        resp.error()));
  }
  // Only 200 is taken as a pod list; any other status, even another 2xx, ends in the error at the
  // bottom.
  if (resp->status == 200) {
    auto list = DecodePodList(resp->body);
    if (!list) {
      // Pod specs carry the environment of their containers: only the size is told.
      return base::Fail(
          base::Sprintf("unable decode k8s api pod list response, url: %s, err: %v, response: %s",
                        shown, list.error(), base::Sprintf("<%d bytes>", resp->body.size())));
    }
    return list;
  }
  return base::Fail(base::Sprintf(
      "k8s api not ok response, url: %s, status: %s, response: %s", shown, StatusText(*resp),
      cleanhttp::MaskSecrets(httpext::CapBody(resp->body, kMaxQuotedBody), req.secrets)));
}

}  // namespace mv::k8sext
