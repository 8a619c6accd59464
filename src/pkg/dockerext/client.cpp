/*
 * Speaks HTTP to the container engine over its unix socket and turns the JSON answers into
 * structs. The request methods first get a version prefix, which `VersionPrefix` settles with one
 * ping and caches under the client's mutex. They then go through `Perform`, which builds a new
 * pair of libcurl handles for the call and lets the callbacks fill a `Transfer` on its stack.
 * `Perform` reports transport errors only; its callers check the HTTP status and build an error
 * with `Failure`. `Engine` at the end keeps one shared client per socket path and makes it on
 * first use.
 */
#include "pkg/dockerext/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "pkg/cleanhttp/curl_sockets.h"

namespace mv::dockerext {
namespace {

using base::Error;
using base::Result;
using base::Status;
using nlohmann::json;

// Bodies other than the log stream are small (lists, inspect records, one sample); the cap keeps
// a misbehaving peer from growing memory without bound.
constexpr size_t kMaxBodyBytes = 64u << 20;
// The part of an error answer quoted in an error.
constexpr size_t kMaxErrorBodyBytes = 1024;

// `curl_global_init` must have run before handles are made; the once flag lets several threads
// create clients together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes all but the unreserved URL characters, so an id or query value cannot add a path
// segment or parameter: "a/b" becomes "a%2Fb".
std::string Escape(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "1.41" -> {1, 41}; nullopt when not of that form.
std::optional<std::pair<int, int>> ParseVersion(std::string_view v) {
  int major = 0, minor = 0;
  size_t dot = v.find('.');
  // Rejects a missing dot and an empty part on either side, as in ".41" or "1.". A second dot
  // fails the digit check below.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size()) return std::nullopt;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == dot) continue;
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    int& part = i < dot ? major : minor;
    // Tested before the multiplication, so a part reaches at most 100000 * 10 + 9, well within an
    // int.
    if (part > 100000) return std::nullopt;
    part = part * 10 + (v[i] - '0');
  }
  return std::make_pair(major, minor);
}

// A missing field or one of another type gives an empty string instead of an exception, so one odd
// field does not spoil the whole record. The other field helpers follow the same rule.
std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Takes any JSON number; a fractional one is cut to an integer.
int64_t IntField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

bool BoolField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Entries whose value is not a string are left out.
std::map<std::string, std::string> Labels(const json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

// What the two libcurl callbacks share with `Perform`. `body` and `headers` point into the
// response being built; a null `stream` means the whole body is gathered. The callbacks can only
// abort a transfer, so they leave the reason in `callback_error` or `too_large`.
struct Transfer {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::map<std::string, std::string>* headers = nullptr;
  const BodyCallback* stream = nullptr;
  std::optional<Error> callback_error;
  bool too_large = false;
};

// Called by libcurl once per header line. It returns the full length even for lines it ignores,
// since any other value aborts the transfer. "Api-Version: 1.41\r\n" is stored as "api-version"
// with value "1.41"; lowering the name lets lookups ignore case, and a repeated header keeps its
// last value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers->clear();  // a new response (e.g. after "100 Continue")
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    (*t->headers)[name] = std::string(value);
  }
  return size * n;
}

// Sends a piece of the body one of two ways: to the stream callback when there is one and the
// status is 2xx, otherwise into `body`. An error answer to a log request therefore never reaches
// the caller as log data.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (t->stream != nullptr && code >= 200 && code < 300) {
    Status st = (*t->stream)(std::string_view(data, len));
    if (!st) {
      t->callback_error = st.error();
      return 0;  // aborts the transfer
    }
    return len;
  }
  // When streaming, only error text gets here, so the small cap applies.
  size_t cap = t->stream != nullptr ? kMaxErrorBodyBytes : kMaxBodyBytes;
  if (t->body->size() + len > cap) {
    if (t->stream != nullptr) {  // an error answer: its head is enough
      // Fills up to the cap: with 1000 bytes held, at most 24 more are taken, and later pieces add
      // none. Returning `len` lets the transfer finish normally, so the caller still sees the
      // status and message.
      t->body->append(data, cap - std::min(cap, t->body->size()));
      return len;
    }
    // Returning 0 makes libcurl fail with a write error; the flag lets `Perform` name the real
    // cause.
    t->too_large = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

// The engine's error text: {"message": "..."} when it sent one, else the start of the body.
std::string EngineMessage(const std::string& body) {
  // A body that is not JSON is expected here: the parse exception is dropped and the text itself
  // is used.
  try {
    json j = json::parse(body);
    if (j.is_object()) {
      std::string m = StringField(j, "message");
      if (!m.empty()) return m;
    }
  } catch (const std::exception&) {
  }
  std::string head = body.substr(0, std::min(body.size(), kMaxErrorBodyBytes));
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

}  // namespace

EngineClient::EngineClient(Options options) : opts_(std::move(options)) {}
EngineClient::~EngineClient() = default;

// Does not contact the engine: the probe handle only shows that libcurl can make one, so an engine
// that is down shows up at the first request.
Result<std::shared_ptr<EngineClient>> EngineClient::New(Options options) {
  GlobalInit();
  if (options.socket_path.empty()) return base::Fail("container engine socket path is empty");
  CURL* probe = curl_easy_init();
  if (probe == nullptr) {
    return base::Fail(base::Sprintf("failed to set up the container engine client for unix://%s",
                                    options.socket_path));
  }
  curl_easy_cleanup(probe);
  return std::shared_ptr<EngineClient>(new EngineClient(std::move(options)));
}

std::string EngineClient::APIVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Marks a 404 with the not-found kind, so that callers can tell a missing container from other
// failures without reading the text.
Error EngineClient::Failure(std::string_view what, const Response& response) const {
  std::string text = base::Sprintf("container engine at unix://%s answered %d to %s: %s",
                                   opts_.socket_path, static_cast<int>(response.status),
                                   std::string(what), EngineMessage(response.body));
  if (response.status == 404) return Error(std::move(text), std::string(base::kKindNotFound));
  return Error(std::move(text));
}

// Runs one GET to its end and returns the answer whatever its HTTP status. An error means that
// there was no complete answer: no connection, a cancelled context, a body over the cap, or a
// stream callback that refused data.
Result<EngineClient::Response> EngineClient::Perform(const base::ContextPtr& ctx,
                                                     const std::string& path,
                                                     const BodyCallback* stream) {
  auto fail = [&](std::string_view cause, std::string kind = {}) {
    return base::Fail(Error(base::Sprintf("failed to reach the container engine at unix://%s "
                                          "(GET %s): %s",
                                          opts_.socket_path, path, std::string(cause)),
                            std::move(kind)));
  };
  // A context that has already ended costs no handles and no connection.
  if (ctx->Done()) {
    Error cause = ctx->Err().error();
    return fail(cause.message(), cause.kind());
  }

  Response response;
  Transfer t;
  t.body = &response.body;
  t.headers = &response.headers;
  t.stream = stream;
  // libcurl writes details here while the easy handle lives; it stays empty when there are none.
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return fail("cannot set up a transfer");
  }
  t.easy = easy;
  // The host only fills the URL and the Host header; the connection goes to the unix socket set
  // below.
  std::string url = "http://localhost" + path;
  cleanhttp::CloseOnExecSockets(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts_.socket_path.c_str());
  // Nothing from the environment: an empty proxy disables the proxy variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "morvantis-agent");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (opts_.connect_timeout.count() > 0) {
    // At least 1 ms: a timeout of 500 microseconds would round down to 0, which libcurl takes as
    // its long default.
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1,
            std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connect_timeout).count())));
  }
  curl_multi_add_handle(multi, easy);

  // Cancellation wakes the poll below at once, from whichever thread ends the context.
  base::CancelRegistration reg = ctx->OnCancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  // Set when libcurl reports the transfer as done, with success or failure; it tells a real result
  // from a loop left because the context ended.
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // The registration goes before the multi handle is freed, because its callback uses that
      // handle.
      reg.Reset();
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
      return fail(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        // Copied out now, as the message does not outlive the removal of the easy handle.
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0 || ctx->Done()) break;
    // Waits for socket activity or a wakeup, for one second at most. A wakeup sent before the poll
    // starts is not lost: the poll then returns at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Reset();
  // The status has to be read while the easy handle still exists.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // libcurl's order for tearing down: detach the easy handle, free it, then free the multi handle.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // A transfer that finished keeps its own result even if the context ended at the same moment.
  // The context's error kind is passed on, so callers can recognise a cancellation or a timeout.
  if (!finished && ctx->Done()) {
    Error cause = ctx->Err().error();
    return fail(cause.message(), cause.kind());
  }
  // Comes before the check of `result`, which holds just the write error that the aborted callback
  // caused. The callback's own error goes back without the "failed to reach" text.
  if (t.callback_error) return base::Fail(*t.callback_error);
  if (t.too_large) return fail(base::Sprintf("answer larger than %d bytes", kMaxBodyBytes));
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_COULDNT_CONNECT) cause += " (is the engine running?)";
    return fail(cause);
  }
  return response;
}

Result<EngineClient::Response> EngineClient::Get(const base::ContextPtr& ctx,
                                                 const std::string& path, bool bounded) {
  // The time limit covers the whole exchange, body included, and reaches `Perform` as an ended
  // context. A `request_timeout` of zero or less means no limit beyond the caller's context.
  if (bounded && opts_.request_timeout.count() > 0) {
    auto [tctx, cancel] = base::WithTimeout(ctx, opts_.request_timeout);
    auto r = Perform(tctx, path, nullptr);
    cancel();
    return r;
  }
  return Perform(ctx, path, nullptr);
}

// Gives the path prefix, such as "/v1.41", that the requests put before their path. The lock is
// not held during the ping, so several first callers may each send one. A failed ping caches
// nothing, and the next call tries again.
Result<std::string> EngineClient::VersionPrefix(const base::ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!version_.empty()) return "/v" + version_;
  }
  auto r = Get(ctx, "/_ping", true);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) return std::unexpected(Failure("GET /_ping", *r));
  std::string version(kMaxAPIVersion);
  auto it = r->headers.find("api-version");
  auto max = ParseVersion(kMaxAPIVersion);
  std::optional<std::pair<int, int>> theirs;
  if (it != r->headers.end()) theirs = ParseVersion(it->second);
  // Without a readable version header the lowest supported version is used. An engine older than
  // the maximum gets its own version; otherwise the maximum stands. The pairs compare as numbers,
  // so 1.9 counts as older than 1.41, which a text comparison would get wrong.
  if (!theirs) {
    version = std::string(kMinAPIVersion);
  } else if (*theirs < *max) {
    version = base::Sprintf("%d.%d", theirs->first, theirs->second);
  }
  std::lock_guard lock(mu_);
  // The first caller to get here decides; later ones return the stored version, so all requests of
  // a client use the same one.
  if (version_.empty()) version_ = version;
  return "/v" + version_;
}

// Contacts the engine only until a version is cached; after that it succeeds without a request.
Status EngineClient::Ping(const base::ContextPtr& ctx) {
  auto v = VersionPrefix(ctx);
  if (!v) return std::unexpected(v.error());
  return base::Ok();
}

Result<std::vector<Container>> EngineClient::ContainerList(const base::ContextPtr& ctx) {
  auto v = VersionPrefix(ctx);
  if (!v) return std::unexpected(v.error());
  std::string path = *v + "/containers/json";
  auto r = Get(ctx, path, true);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(Failure("GET " + path, *r));
  std::vector<Container> out;
  try {
    json j = json::parse(r->body);
    // Thrown so that a wrong shape takes the same path as a parse error: the handler below turns
    // both into an error result.
    if (!j.is_array()) throw std::runtime_error("not a list");
    out.reserve(j.size());
    for (const json& c : j) {
      // An entry that is not an object is skipped and the rest of the list is kept.
      if (!c.is_object()) continue;
      Container item;
      item.id = StringField(c, "Id");
      if (auto it = c.find("Names"); it != c.end() && it->is_array()) {
        for (const json& n : *it) {
          if (n.is_string()) item.names.push_back(n.get<std::string>());
        }
      }
      item.image = StringField(c, "Image");
      item.image_id = StringField(c, "ImageID");
      item.command = StringField(c, "Command");
      item.created = IntField(c, "Created");
      item.state = StringField(c, "State");
      item.status = StringField(c, "Status");
      item.labels = Labels(c, "Labels");
      out.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("container engine at unix://%s sent an unreadable list: %s",
                                    opts_.socket_path, e.what()));
  }
  return out;
}

Result<ContainerInfo> EngineClient::ContainerInspect(const base::ContextPtr& ctx,
                                                     const std::string& id) {
  auto v = VersionPrefix(ctx);
  if (!v) return std::unexpected(v.error());
  std::string path = *v + "/containers/" + Escape(id) + "/json";
  auto r = Get(ctx, path, true);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(Failure("GET " + path, *r));
  ContainerInfo info;
  try {
    json j = json::parse(r->body);
    if (!j.is_object()) throw std::runtime_error("not an object");
    info.id = StringField(j, "Id");
    info.name = StringField(j, "Name");
    info.log_path = StringField(j, "LogPath");
    // A missing "Config" or "State" leaves those fields at their defaults rather than failing the
    // call.
    if (auto it = j.find("Config"); it != j.end() && it->is_object()) {
      info.image = StringField(*it, "Image");
      info.tty = BoolField(*it, "Tty");
      info.labels = Labels(*it, "Labels");
    }
    if (auto it = j.find("State"); it != j.end() && it->is_object()) {
      const json& s = *it;
      info.state.status = StringField(s, "Status");
      info.state.running = BoolField(s, "Running");
      info.state.paused = BoolField(s, "Paused");
      info.state.restarting = BoolField(s, "Restarting");
      info.state.dead = BoolField(s, "Dead");
      info.state.pid = IntField(s, "Pid");
      info.state.exit_code = IntField(s, "ExitCode");
      info.state.started_at = StringField(s, "StartedAt");
      info.state.finished_at = StringField(s, "FinishedAt");
    }
  } catch (const std::exception& e) {
    return base::Fail(
        base::Sprintf("container engine at unix://%s sent an unreadable inspect record of %s: %s",
                      opts_.socket_path, id, e.what()));
  }
  // Moved only now: the parse above reads the body, and the fields hold their own copies.
  info.raw = std::move(r->body);
  return info;
}

Result<std::string> EngineClient::ContainerStatsOnce(const base::ContextPtr& ctx,
                                                     const std::string& id) {
  auto v = VersionPrefix(ctx);
  if (!v) return std::unexpected(v.error());
  // `stream=false` asks for a single sample; otherwise the engine would keep sending them. The
  // body is returned unparsed.
  std::string path = *v + "/containers/" + Escape(id) + "/stats?stream=false";
  auto r = Get(ctx, path, true);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(Failure("GET " + path, *r));
  return std::move(r->body);
}

// Streams the log body to `on_body` piece by piece, on the calling thread. The pieces follow the
// network reads, so a line or frame may be split between two calls.
Status EngineClient::ContainerLogs(const base::ContextPtr& ctx, const std::string& id,
                                   const LogsOptions& options, const BodyCallback& on_body) {
  auto v = VersionPrefix(ctx);
  if (!v) return std::unexpected(v.error());
  std::string query;
  auto add = [&](std::string_view key, std::string_view value) {
    // The first parameter gets '?', the rest '&': stdout with a tail of 10 gives
    // "?stdout=1&tail=10". With no option set, the query stays empty.
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += Escape(value);
  };
  if (options.stdout_stream) add("stdout", "1");
  if (options.stderr_stream) add("stderr", "1");
  if (!options.since.empty()) add("since", options.since);
  if (options.follow) add("follow", "1");
  if (options.timestamps) add("timestamps", "1");
  if (!options.tail.empty()) add("tail", options.tail);
  std::string path = *v + "/containers/" + Escape(id) + "/logs" + query;
  // Calls `Perform` directly, without the request timeout, since a followed log may run until the
  // context ends.
  auto r = Perform(ctx, path, &on_body);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) return std::unexpected(Failure("GET " + path, *r));
  return base::Ok();
}

Engine::Engine(std::string socket_path) : socket_path_(std::move(socket_path)) {}

// The usual call is one atomic load. Only when no client is stored does it take the lock, which
// keeps two threads from each making one. A failure is not stored, so the next call tries again.
Result<std::shared_ptr<EngineClient>> Engine::Client() {
  if (auto c = client_.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(mu_);
  // Another thread may have stored a client while this one waited for the lock.
  if (auto c = client_.load(std::memory_order_acquire)) return c;
  EngineClient::Options opts;
  opts.socket_path = socket_path_;
  auto made = EngineClient::New(std::move(opts));
  if (!made) return made;
  client_.store(*made, std::memory_order_release);
  return made;
}

// Drops the stored client so that the next `Client()` connects to the new path. Callers that
// already have the old client keep it alive through their shared pointer, and it stays on the old
// path.
void Engine::SetSocketPath(std::string path) {
  std::lock_guard lock(mu_);
  socket_path_ = std::move(path);
  client_.store(nullptr, std::memory_order_release);
}

std::string Engine::SocketPath() const {
  std::lock_guard lock(mu_);
  return socket_path_;
}

Engine& ProcessEngine() {
  static Engine* engine = new Engine();  // never destroyed: tasks may use it to the end
  return *engine;
}

Result<std::shared_ptr<EngineClient>> Client() { return ProcessEngine().Client(); }

// Only the variable's presence counts; an empty value also means yes.
bool IsAgentRunningAsContainer() { return std::getenv("MORVANTIS_AS_DOCKER") != nullptr; }

std::string FormatSince(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 leave a negative fraction. Half a second
  // before the epoch gives secs 0 and frac -500000000, corrected to -1 and 500000000, which prints
  // as 1969-12-31T23:59:59.500000000Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // Nine digits with leading zeros: 5 ns must print as .000000005, not .5.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

// Accepts twelve or more hex digits in either case, with no upper limit, so the short form of an
// id passes as well as the full one. A container name with any other character does not.
bool IsValidContainerID(std::string_view id) {
  if (id.size() < 12) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace mv::dockerext
