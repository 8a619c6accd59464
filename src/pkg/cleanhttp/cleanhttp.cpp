/*
 * Sends HTTP requests through libcurl and masks credentials in the URLs and failure texts it
 * reports. Client::Do hands a request to Transport::RoundTrip, which runs Exchange once per hop
 * and decides after the answer whether a redirect is followed and with which method, body and
 * headers. Exchange drives one libcurl handle while OnHeader and OnBody fill a Transfer on its
 * stack; OnBody depends on the status that OnHeader stored before it. Handles of one transport
 * share the connections of a Pool, which is swapped under `mu_` and must outlive the handles
 * attached to it.
 */
#include "pkg/cleanhttp/cleanhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/cleanhttp/curl_sockets.h"

namespace mv::cleanhttp {
namespace {

// curl_global_init has to run before other libcurl set-up, so the Transport constructor calls this
// first; the once_flag lets many threads construct transports at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A variable that is set but empty counts as unset, so an empty upper-case name still lets the
// lower-case one through.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

std::chrono::nanoseconds Micros(curl_off_t us) { return std::chrono::microseconds(us); }

// Other 3xx codes, such as 304, are plain answers here and are handed to the caller.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the libcurl callbacks of one exchange share with Exchange. It lives on Exchange's stack and
// libcurl holds a raw pointer to it, so it has to stay in place until the transfer is over. The
// flags tell afterwards why a callback ended the transfer, which libcurl itself reports only as a
// write error.
struct Transfer {
  Response resp;
  const std::function<bool(const Response&, std::string_view)>* on_body = nullptr;
  bool body_begun = false;
  // The transport follows redirects itself: a redirect's body is not the answer, and never
  // reaches the body sink.
  bool redirecting = false;
  size_t max_body = kMaxBodyBytes;
  // A successful answer's body passed `max_body`: the transfer was ended for it.
  bool too_large = false;
  // Another answer's body reached kMaxErrorBodyBytes: its start was kept and the rest left unread.
  bool cut = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const int status = ex->resp.status;
  // All three conditions are needed: a 302 without a Location, or any 3xx when redirects are off,
  // is the final answer and does go to the sink. The body of a redirect goes to `resp.body`
  // instead, under the cap for unsuccessful answers.
  const bool redirect =
      ex->redirecting && IsRedirect(status) && !ex->resp.Header("Location").empty();
  if (!redirect && ex->on_body != nullptr && *ex->on_body) {
    ex->body_begun = true;
    // Any count other than the one given makes libcurl end the transfer with a write error.
    return (*ex->on_body)(ex->resp, std::string_view(data, len)) ? len : 0;
  }
  const bool ok = status >= 200 && status < 300;
  const size_t cap = ok ? ex->max_body : kMaxErrorBodyBytes;
  std::string& body = ex->resp.body;
  // A body of exactly `cap` bytes still passes. With 60 KiB held and a 16 KiB piece arriving for a
  // 404, the 64 KiB cap is passed: the first 4 KiB are appended, `cut` is set and the transfer
  // ends. A 200 keeps nothing of the piece that passes its cap, since the exchange fails anyway.
  if (body.size() + len > cap) {
    if (ok) {
      ex->too_large = true;
    } else {
      body.append(data, cap - std::min(cap, body.size()));
      ex->cut = true;
    }
    return 0;
  }
  body.append(data, len);
  return len;
}

// libcurl calls this once per header line, the blank line at the end included; that one has no
// colon and is dropped. The return value must be the full size given, not the trimmed length, or
// libcurl would take it for a failure.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a redirect or a "100 Continue") replaces the earlier one.
    ex->resp.headers.clear();
    // "HTTP/1.1 404 Not Found" gives the protocol "HTTP/1.1", the status 404 and the reason "Not
    // Found"; a line that ends after the code gives an empty reason.
    size_t sp = line.find(' ');
    ex->resp.proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      // Known before the body arrives, for body sinks; the final code is set again at the end.
      int code = 0;
      for (char c : rest.substr(0, sp2)) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
      ex->resp.status = code;
      ex->resp.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// libcurl calls this with the SSL_CTX of a new TLS connection before the handshake; a
// configuration that can't be applied fails the exchange instead of going on with libcurl's
// settings.
CURLcode OnSslCtx(CURL* /*curl*/, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const tlsext::TLSConfig*>(user);
  return tls->ApplyClient(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// libcurl's messages carry the elapsed time ("... after 3 ms: ..."); dropping it keeps one
// error kind per cause instead of one per millisecond.
std::string StableCause(std::string text) {
  // "Connection timed out after 3001 milliseconds" becomes "Connection timed out", and "port 9200
  // after 3 ms: refused" becomes "port 9200: refused". An " after " without a number and one of
  // the two units behind it stays.
  for (size_t at = text.find(" after "); at != std::string::npos;
       at = text.find(" after ", at + 1)) {
    size_t i = at + 7;
    size_t digits = i;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == i) continue;
    for (std::string_view unit : {" milliseconds", " ms"}) {
      if (text.compare(digits, unit.size(), unit) == 0) {
        text.erase(at, digits + unit.size() - at);
        break;
      }
    }
  }
  return text;
}

// Matches anywhere in the name, so "X-Api-Key" and "access_token" are caught, and harmless names
// such as "author" are masked along with them: hiding too much is the cheaper mistake.
bool Sensitive(std::string_view name) {
  const std::string n = base::ToLower(name);
  for (const char* w : {"key", "token", "secret", "password", "passwd", "pwd", "auth", "signature",
                        "sig", "credential", "session"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

// A base64 text with its padding ("=" or "==", perhaps escaped as "%3D"), as the collector URLs of
// outside services carry their keys.
bool PaddedBase64(std::string_view seg) {
  // At most two pads are taken off, in either spelling: "QUJDREVGRw==" leaves "QUJDREVGRw". The
  // length is checked without the padding, so "abc=" doesn't count.
  int pads = 0;
  while (pads < 2) {
    if (seg.ends_with("=")) {
      seg.remove_suffix(1);
    } else if (seg.size() >= 3 && base::ToLower(seg.substr(seg.size() - 3)) == "%3d") {
      seg.remove_suffix(3);
    } else {
      break;
    }
    ++pads;
  }
  if (pads == 0 || seg.size() < 8) return false;
  for (char c : seg) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// Decides by shape alone, for texts that have no name to judge by. "T00abc123" counts as a token;
// "services" (letters only, under 20), "12345678" (digits only) and "organization-settings-page"
// (long, but with hyphens) don't. A version such as "v1.2.3-beta" is masked too.
bool TokenLike(std::string_view seg) {
  if (PaddedBase64(seg)) return true;
  if (seg.size() < 8) return false;
  bool digit = false, alpha = false, other = false;
  for (char c : seg) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isdigit(u))
      digit = true;
    else if (std::isalpha(u))
      alpha = true;
    else if (c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == ':')
      other = true;
    else
      return false;
  }
  // Letters and digits mixed ("sumo-SECRET-3333"), or one long run of letters only (webhook keys
  // are often that; shorter ones are the words of paths).
  return (digit && alpha) || (seg.size() >= 20 && alpha && !digit && !other);
}

// "name=value&..." with the values of names that speak of credentials masked.
void AppendMaskedParams(std::string_view params, std::string* out) {
  bool first = true;
  for (const std::string& pair : base::Split(params, "&")) {
    if (!first) out->push_back('&');
    first = false;
    // Only the first "=" separates, so padding at the end of a value stays part of the value. A
    // piece without "=" has no name to judge and is copied as it is.
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out->append(pair);
      continue;
    }
    std::string_view name(pair.data(), eq);
    std::string_view value(pair.data() + eq + 1, pair.size() - eq - 1);
    out->append(name).push_back('=');
    // An empty value stays empty, so the result doesn't hint at a secret that was never there.
    out->append(Sensitive(name) && !value.empty() ? MaskSecret(value) : std::string(value));
  }
}

// Form encoding, as query strings carry it: "a b/c" becomes "a+b%2Fc". MaskSecrets uses it to find
// a secret in its escaped form. The bytes are read as unsigned because std::isalnum is undefined
// for negative values.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for "%", two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The search goes on behind the inserted text. Otherwise a `what` of "*" would be found again
// inside its own mask "****" and the loop would not end; an empty `what` matches everywhere and is
// refused for the same reason.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string want = base::ToLower(name);
  // A linear search that gives the first of repeated headers. An absent header and one with an
  // empty value look the same to the caller.
  for (const auto& [k, v] : headers) {
    if (base::ToLower(k) == want) return v;
  }
  return "";
}

ProxySettings ProxyFromEnvironment() {
  // The environment is read on every call, nothing is cached. The values are matched to the fields
  // of ProxySettings by position, so their order must follow the struct.
  return {Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
          Env("NO_PROXY", "no_proxy")};
}

std::string OpName(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string MaskSecret(std::string_view secret) {
  // The mask has a fixed length and doesn't tell how long the secret was: 16 or more characters
  // give "abcd****", 15 give "****".
  if (secret.size() >= 16) return std::string(secret.substr(0, 4)) + "****";
  return "****";
}

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string masked = MaskSecret(secret);
    ReplaceAll(text, secret, masked);
    // The escaped form is searched for only when it differs: "a/b" is also looked for as "a%2Fb",
    // while a secret of plain letters and digits is replaced in one pass.
    if (const std::string escaped = QueryEscape(secret); escaped != secret) {
      ReplaceAll(text, escaped, masked);
    }
  }
  return text;
}

std::string RedactURL(std::string_view raw_url, const std::vector<std::string>& secrets) {
  const std::string known_masked = MaskSecrets(std::string(raw_url), secrets);
  // The views below point into `known_masked`, which therefore has to live as long as they do.
  std::string_view url = known_masked;
  std::string_view rest = url;
  std::string out;
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    out.append(rest.substr(0, p + 3));
    rest.remove_prefix(p + 3);
  }
  // Authority: user:password@host
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(authority.size());
  // The last "@" ends the user part, so a password that holds one is masked whole: "u:p@w@h"
  // becomes "u:xxxxx@h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon)).append(":xxxxx");
    } else {
      // A key given as the user name alone ("https://<key>@host/..."), as some ingest URLs do.
      out.append(TokenLike(user) ? MaskSecret(user) : std::string(user));
    }
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
  // the fragment.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h);
    rest = rest.substr(0, h);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string_view query = rest.substr(path.size());
  // Slashes are copied as they stand, doubled and trailing ones too: the empty segment before a
  // leading "/" adds nothing itself. `i` may end one past the path's size, which stops the loop.
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    out.append(TokenLike(seg) ? MaskSecret(seg) : std::string(seg));
    if (j < path.size()) out.push_back('/');
    i = j + 1;
  }
  if (!query.empty()) {
    out.push_back('?');
    AppendMaskedParams(query.substr(1), &out);
  }
  if (!fragment.empty()) {
    // A fragment may carry parameters too ("#access_token=...").
    out.push_back('#');
    AppendMaskedParams(fragment.substr(1), &out);
  }
  return out;
}

// The connection pool: one libcurl share of connections, name look-ups and TLS sessions.
struct Transport::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so a name look-up doesn't
  // wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    // The share keeps `this` for its callbacks, so a Pool must not move once built; it is held
    // through a shared_ptr only.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // libcurl refuses to free a share that a handle still uses, so Exchange keeps its pool until
  // after curl_easy_cleanup. The mutexes are still alive here, for members are destroyed after
  // this body has run.
  ~Pool() { curl_share_cleanup(share); }

  // The access kind is ignored: readers exclude each other as well.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[data].unlock();
  }
};

Transport::Transport(tlsext::TLSConfigPtr tls) : tls_(std::move(tls)) {
  GlobalInit();
  // Made here rather than in the initialiser list, because curl_share_init must come after
  // GlobalInit.
  pool_ = std::make_shared<Pool>();
}

Transport::~Transport() = default;

// The copy taken under the lock keeps the pool alive for the caller, even if CloseIdleConnections
// swaps it right after.
std::shared_ptr<Transport::Pool> Transport::CurrentPool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

void Transport::CloseIdleConnections() {
  // A fresh share drops the cached connections; requests in flight keep the old one alive
  // through their own handles until they finish.
  auto fresh = std::make_shared<Pool>();
  // The new share is built before the lock is taken, so requests that start meanwhile don't wait
  // for that.
  std::lock_guard lock(mu_);
  pool_ = std::move(fresh);
}

// The request as it stands at one step of a redirect chain. The headers are a copy because
// RoundTrip strips them on the way. `body` is not owned and must not be null in Exchange:
// RoundTrip points it at the caller's body or at a static empty string.
struct Transport::Hop {
  std::string url;
  std::string method;  // upper case
  const std::string* body = nullptr;
  Headers headers;
};

// Runs one hop in fixed steps: set the handle up, drive it until it is done or the context ends,
// read the figures out of it, free it, and only then judge the outcome. Cancellation is judged
// first, then the size limits, then libcurl's own result.
base::Result<Response> Transport::Exchange(const Request& req, const Hop& hop,
                                           std::chrono::nanoseconds timeout, bool redirecting,
                                           std::string* location) const {
  const base::ContextPtr ctx = req.ctx ? req.ctx : base::Background();
  // Errors name the URL the caller asked for, whichever hop failed.
  const std::string shown_url = RedactURL(req.url, req.secrets);
  auto fail = [&](std::string cause, std::string kind) {
    return base::Fail(base::Error(base::Sprintf("%s %q: %s", OpName(req.method), shown_url, cause),
                                  std::move(kind)));
  };
  if (auto st = ctx->Err(); !st) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("%s %q: %s", OpName(req.method), shown_url, st.error()), st.error()));
  }

  // Held to the end of this function, so the share outlives the handle attached to it.
  const std::shared_ptr<Pool> pool = CurrentPool();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("cannot make a request handle", "");
  Transfer ex;
  ex.on_body = &req.on_body;
  ex.redirecting = redirecting;
  ex.max_body = req.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : hop.headers) {
    // libcurl reads "Name:" as an order to leave that header out; "Name;" is its way to send one
    // with an empty value.
    std::string h = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, h.c_str());
    has_content_type = has_content_type || base::ToLower(k) == "content-type";
  }
  // A request that names no content type is sent without one, instead of with libcurl's
  // form-encoding default.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  // libcurl would add "Expect: 100-continue" to large bodies and wait for it; keep its wait short.
  CloseOnExecSockets(curl);
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, pool->share);
  // Keeps libcurl from using signals for its time-outs, which would not work in a program with
  // many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 256L);
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl neither asks for compression nor undoes it: a caller that sends its own
  // Accept-Encoding gets the body as it came over the wire.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
  // libcurl takes 0 as "no limit", so a remainder under a millisecond is raised to 1. RoundTrip's
  // 1 ns for a used-up time-out would otherwise be cut to 0 and let the hop run without end.
  if (timeout.count() > 0) {
    curl_easy_setopt(
        curl, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  }
  // Redirects are followed by RoundTrip, which decides what may cross to another origin.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Read for each hop, as a redirect may change the scheme and with it the proxy.
  const ProxySettings proxy = ProxyFromEnvironment();
  const bool https = base::ToLower(hop.url.substr(0, 8)) == "https://";
  const std::string& proxy_url = https ? proxy.https : proxy.http;
  // An empty proxy text switches off libcurl's own reading of the environment, which differs.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (tls_) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
    // libcurl gets a raw pointer; `tls_` keeps the configuration alive. The cast only fits
    // libcurl's signature, since OnSslCtx turns the pointer back into a const one.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<tlsext::TLSConfig*>(tls_.get()));
    if (tls_->insecure_skip_verify) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  const std::string& method = hop.method;
  const std::string& req_body = *hop.body;
  // HEAD needs its own option: with the method name alone libcurl would wait for a body that never
  // comes. A GET with a body needs its name set, because giving libcurl a body makes the request a
  // POST.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req_body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // POST, PUT and PATCH go this way even when empty, so that they are sent with a length of 0.
  if (!req_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The size is given outright, so zero bytes in the body don't end it early. libcurl doesn't
    // copy the data: the string behind `hop.body` must stay unchanged until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req_body.data());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);

  // The multi interface lets the context's end wake the transfer up at once.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, curl);
  // curl_multi_wakeup is the one multi call that may come from another thread. The callback uses
  // `multi`, so the registration is reset before the handle is cleaned up.
  base::CancelRegistration reg = ctx->OnCancel([multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  bool canceled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Looked at before the context, so an answer that is complete wins over a cancellation that
    // comes at the same moment.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (ctx->Done()) {
      canceled = true;
      break;
    }
    // A wake-up sent between the check above and this call isn't lost: it makes the poll return at
    // once. The second is only the longest wait.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Reset();

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t t_dns = 0, t_connect = 0, t_tls = 0, t_pre = 0, t_first = 0, t_total = 0;
  curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &t_dns);
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &t_connect);
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &t_tls);
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &t_pre);
  curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &t_first);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &t_total);
  long new_conns = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_conns);
  char* redirect_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_url);
  // libcurl has resolved a relative Location against the hop's URL. This string and `ip` below
  // belong to the handle, so they are copied before it is freed.
  if (redirect_url != nullptr) *location = redirect_url;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port);
  Timing& t = ex.resp.timing;
  t.reused = new_conns == 0;
  if (ip != nullptr && *ip != '\0') {
    // An IPv6 address is bracketed to keep its colons apart from the port's: "::1" and 8080 give
    // "[::1]:8080".
    const std::string host(ip);
    t.remote_addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    std::to_string(port);
  }
  // libcurl's times all count from the start of the transfer, so a phase is the difference of two:
  // 5, 25 and 60 ms give 5 for the look-up, 20 for the connect and 35 for TLS. Without TLS its
  // time is 0, and the comparison keeps the result from going negative. A reused connection had
  // none of these phases.
  if (!t.reused) {
    t.dns = Micros(t_dns);
    t.connect = Micros(t_connect > t_dns ? t_connect - t_dns : 0);
    t.tls_handshake = Micros(t_tls > t_connect ? t_tls - t_connect : 0);
  }
  t.server_processing = Micros(t_first > t_pre ? t_first - t_pre : 0);
  t.total = Micros(t_total);

  // The handle leaves the multi before either is freed, and the header list goes last because the
  // handle refers to it.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  // Must come before `result` is looked at: a transfer left in the middle still has CURLE_OK there
  // and would pass for a complete answer.
  if (canceled) {
    base::Status st = ctx->Err();
    base::Error cause =
        st ? base::Error("context canceled", std::string(base::kKindCanceled)) : st.error();
    return base::Fail(
        base::Error::Wrap(base::Sprintf("%s %q: %s", OpName(req.method), shown_url, cause), cause));
  }
  // OnBody stopped the transfer, so libcurl knows of a write error only; the flag gives the real
  // cause.
  if (ex.too_large) {
    return fail(base::Sprintf("answer larger than %d bytes", req.max_body_bytes), "");
  }
  // An error answer's body was cut on purpose; what was kept is the answer.
  if (ex.cut && result == CURLE_WRITE_ERROR) {
    result = CURLE_OK;
    ex.resp.body_cut = true;
  }
  if (result != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    // The sink already has part of the body, so the failure travels in `body_error` next to the
    // status and headers. A failure before the first piece is an ordinary error.
    if (ex.body_begun) {
      ex.resp.status = static_cast<int>(status);
      ex.resp.body_error =
          base::Error(MaskSecrets(StableCause(cause), req.secrets),
                      result == CURLE_OPERATION_TIMEDOUT ? std::string(base::kKindTimeout) : "");
      return std::move(ex.resp);
    }
    // libcurl's messages may quote the URL it tried (redirect targets among them).
    return fail(MaskSecrets(StableCause(cause), req.secrets),
                result == CURLE_OPERATION_TIMEDOUT ? std::string(base::kKindTimeout) : "");
  }
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

// Follows redirects in a loop that changes `hop` from step to step, while `req` stays as given for
// error texts and the sink. A redirect that may not be followed is returned as the answer; too
// many of them are an error.
base::Result<Response> Transport::RoundTrip(const Request& req, std::chrono::nanoseconds timeout,
                                            long max_redirects) const {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  static const std::string kNoBody;
  Hop hop{req.url, base::ToUpper(req.method.empty() ? "GET" : req.method), &req.body, req.headers};
  // Taken from the request as the caller made it. A POST that a 303 turns into a GET stays bound
  // to its first origin for the rest of the chain.
  const bool sends_data = !req.body.empty() || (hop.method != "GET" && hop.method != "HEAD");
  const bool same_origin_only = req.redirects == Redirects::kSameOrigin || sends_data;
  const std::string first_origin = Origin(req.url);
  for (long hops = 0;; ++hops) {
    std::chrono::nanoseconds left = timeout;
    if (timeout.count() > 0) {
      // The time-out bounds the whole exchange; a hop with no time left times out at once.
      left = std::max<std::chrono::nanoseconds>(timeout - (Steady::now() - start),
                                                std::chrono::nanoseconds(1));
    }
    std::string location;
    auto resp = Exchange(req, hop, left, max_redirects > 0, &location);
    if (!resp || max_redirects <= 0 || location.empty() || !IsRedirect(resp->status) ||
        resp->body_error) {
      return resp;
    }
    // With a limit of 10, ten redirects are followed, and an eleventh redirect answer ends in this
    // error.
    if (hops >= max_redirects) {
      return base::Fail(base::Sprintf("%s %q: stopped after %d redirects", OpName(req.method),
                                      RedactURL(req.url, req.secrets), max_redirects));
    }
    const std::string from = Origin(hop.url);
    const std::string to = Origin(location);
    // Not followed, and answered with the redirect itself: a scheme other than http and https,
    // a step down from https to http, or another origin for a request that may not leave its own.
    if (to.empty() || (from.starts_with("https:") && to.starts_with("http:"))) return resp;
    if (to != first_origin && same_origin_only) return resp;
    // Compared with the hop before, not with the first origin. What is erased stays erased, so a
    // chain that comes back to the first origin no longer carries the credentials.
    if (to != from) {
      std::erase_if(hop.headers, [](const auto& h) { return !CrossOriginHeader(h.first); });
    }
    // As browsers do: 303 turns any method but HEAD into GET, 301 and 302 turn POST into GET;
    // 307 and 308 repeat the request as it was.
    const int status = resp->status;
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = &kNoBody;
      // These describe a body that is no longer sent; a leftover Content-Length would announce
      // bytes that never come.
      std::erase_if(hop.headers, [](const auto& h) {
        const std::string n = base::ToLower(h.first);
        return n == "content-type" || n == "content-encoding" || n == "content-length";
      });
    }
    hop.url = std::move(location);
  }
}

std::string Origin(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  // libcurl needs a terminating zero, which a string_view doesn't promise.
  const std::string text(url);
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      const std::string s = base::ToLower(scheme);
      if (s == "http" || s == "https") out = s + "://" + base::ToLower(host) + ":" + port;
    }
    // The chain above stops at the first part that fails, so some of these may still be null,
    // which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// A list of what may pass rather than of what may not: a header nobody thought of is dropped, not
// leaked.
bool CrossOriginHeader(std::string_view name) {
  const std::string n = base::ToLower(name);
  for (const char* safe : {"accept", "accept-encoding", "accept-language", "cache-control",
                           "content-encoding", "content-language", "content-type", "user-agent"}) {
    if (n == safe) return true;
  }
  return false;
}

base::Result<Response> Client::Do(const Request& req) {
  return transport_->RoundTrip(req, timeout_, kMaxRedirects);
}

// Each call makes a new transport with a pool of its own; callers that want to share connections
// must share the pointer.
std::shared_ptr<Transport> DefaultTransport() { return std::make_shared<Transport>(nullptr); }

std::shared_ptr<Transport> NewTransport(tlsext::TLSConfigPtr tls) {
  return std::make_shared<Transport>(tls ? std::move(tls) : tlsext::DefaultTLSConfig());
}

std::unique_ptr<Client> CustomTLSClient(std::chrono::nanoseconds timeout,
                                        tlsext::TLSConfigPtr tls) {
  return std::make_unique<Client>(NewTransport(std::move(tls)), timeout);
}

std::unique_ptr<Client> DefaultClient(std::chrono::nanoseconds timeout) {
  // The null ends up in NewTransport and is replaced by tlsext::DefaultTLSConfig(), so these
  // clients don't run on the libcurl settings that DefaultTransport uses.
  return CustomTLSClient(timeout, nullptr);
}

}  // namespace mv::cleanhttp
