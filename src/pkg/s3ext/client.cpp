/*
 * Speaks the object store's HTTP API, and that of other services signed the same way, over pooled
 * libcurl handles. Calls pass through Do or Send to Exchange, which signs, sends, retries, and
 * resends once with new credentials after an expired-token answer. Exchange returns answers of any
 * status; Do turns all but 2xx into errors, while Send leaves the status to its caller. Bodies are
 * views, so the caller's bytes must stay in place until the call returns. Uploader sits on top: it
 * sends a small body in one request and splits a larger one into parts that several threads send
 * through one Client.
 */
#include "pkg/s3ext/client.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task/context.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/cleanhttp/curl_sockets.h"

namespace mv::s3ext {
namespace {

// Has to run before the first easy handle is made, so the Client constructor calls it; later
// clients find the work done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using base::Getenv;

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // The high half of the byte comes first: 0x3f becomes "3f".
    out[2 * i] = kHex[sum[i] >> 4];
    out[2 * i + 1] = kHex[sum[i] & 0xf];
  }
  return out;
}

// The region becomes part of the host name and of the colon-separated signing string. This narrow
// alphabet keeps out characters such as '.', '/', ':' and '@' that would change the meaning of
// either.
bool RegionName(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A bucket name that can stand in a host name under TLS: no dots, lower case.
bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Works in a single pass, so text is never decoded twice: "&amp;lt;" gives "&lt;" and not "<". An
// '&' that begins none of the five entities is kept.
std::string XmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out.push_back(c);
        // The loop's own ++i takes the last step past the entity.
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out.push_back('&');
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The texts of every <tag>...</tag> element, in order. The service's answers are small, flat
// documents; a full XML parser would buy nothing here.
std::vector<std::string> XmlAll(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  // The '>' belongs to the search text, so that "Upload" does not also match "<UploadId>". It also
  // means that an element with attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  for (size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at)) {
    const size_t from = at + open.size();
    const size_t to = doc.find(close, from);
    // An element without its end, as in a cut-off document, is dropped together with what follows.
    if (to == std::string_view::npos) break;
    out.push_back(XmlUnescape(doc.substr(from, to - from)));
    // The next search starts behind the closing tag, so elements nested in this one are not
    // reported separately.
    at = to + close.size();
  }
  return out;
}

// Gives an empty string both for a missing element and for an empty one; callers treat the two
// alike.
std::string XmlFirst(std::string_view doc, std::string_view tag) {
  auto all = XmlAll(doc, tag);
  return all.empty() ? "" : all.front();
}

// What the callbacks of one transfer share. Exchange makes a new one for each attempt, so a retry
// sends the body from its start and no part of a failed answer mixes with the next.
struct ExchangeState {
  std::string_view body;
  size_t offset = 0;
  std::string answer;
  std::string etag;
  std::string error_type;
  const base::Context* ctx = nullptr;
};

// libcurl calls this regularly during a transfer; a result other than 0 aborts it. Exchange then
// sees that the context is done and reports that instead of the transfer error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const base::Context* ctx = static_cast<ExchangeState*>(user)->ctx;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

// Copies the next piece of the body. At the end k is 0, which tells libcurl that the upload is
// complete.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<ExchangeState*>(user);
  const size_t k = std::min(size * n, ex->body.size() - ex->offset);
  std::memcpy(buf, ex->body.data() + ex->offset, k);
  ex->offset += k;
  return k;
}

// libcurl rewinds the body through this when it must send it again within one transfer, for
// instance after a reused connection turned out to be closed. An offset equal to the size is valid
// and means that nothing is left.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<ExchangeState*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > ex->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Must report all bytes as taken, as a smaller number would abort the transfer.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  static_cast<ExchangeState*>(user)->answer.append(data, size * n);
  return size * n;
}

// Gets one header line per call, not ended by a null byte. Names are compared in lower case
// because HTTP header names ignore case; the status line and the blank last line have no header of
// interest and pass through.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string name = base::ToLower(line.substr(0, colon));
  if (name == "etag") {
    static_cast<ExchangeState*>(user)->etag = std::string(base::TrimSpace(line.substr(colon + 1)));
  } else if (name == "x-amzn-errortype") {
    static_cast<ExchangeState*>(user)->error_type =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// "com.amazonaws.logs#ExpiredTokenException" and "ExpiredTokenException:http://..." name the
// same code.
std::string CleanCode(std::string_view code) {
  code = code.substr(0, code.find(':'));
  if (const size_t hash = code.rfind('#'); hash != std::string_view::npos) {
    code = code.substr(hash + 1);
  }
  return std::string(base::TrimSpace(code));
}

// The service's error code of an answer: the XML "Code" of the object store, the JSON "__type"
// (or "code") of the JSON services, else the "x-amzn-ErrorType" header.
std::string ErrorCode(const Client::Answer& a) {
  if (std::string code = XmlFirst(a.body, "Code"); !code.empty()) return code;
  // Parsed without exceptions, so a body that is not JSON gives a value that is no object, and the
  // header decides.
  const auto doc = nlohmann::json::parse(a.body, nullptr, false);
  if (doc.is_object()) {
    for (const char* key : {"__type", "code"}) {
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) {
        if (std::string code = CleanCode(it->get<std::string>()); !code.empty()) return code;
      }
    }
  }
  return CleanCode(a.error_type);
}

// The status is looked at first, so other answers are not parsed at all.
bool ExpiredToken(const Client::Answer& a) {
  if (a.status != 400 && a.status != 403) return false;
  const std::string code = ErrorCode(a);
  return code == "ExpiredToken" || code == "ExpiredTokenException";
}

// Waits before the retry that follows attempt number `attempt`. With a base of 100 ms and a
// maximum of 1 s, attempt 1 gives 100 ms, attempt 4 gives 800 ms, and attempt 5 doubles to 1600 ms
// and is cut to 1 s. The random factor then picks a value between half and all of that, so that
// clients which failed together do not return together.
std::chrono::nanoseconds Backoff(const Config& c, int attempt) {
  std::chrono::nanoseconds wait = c.retry_base_wait;
  // Doubling stops once the maximum is reached, so a high attempt number cannot overflow the wait.
  for (int i = 1; i < attempt && wait < c.retry_max_wait; ++i) wait *= 2;
  wait = std::min(wait, c.retry_max_wait);
  // Between half and all of the wait.
  const double f = 0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(base::ThreadRandom());
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * f));
}

}  // namespace

// Percent-encodes each byte outside the unreserved set, with the upper-case digits that the
// signature's canonical form requires. "a b/c" gives "a%20b/c" with keep_slash, as for an object
// key in a path, and "a%20b%2Fc" without it, as for a query value.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A configured address wins over the one derived from the region, and the variable for the object
// store wins over the general one. Configured addresses are marked for path style, since a local
// or private server seldom has a DNS name for each bucket.
Endpoint ResolveEndpoint(const std::string& region) {
  if (base::ToLower(Getenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) != "true") {
    for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
      if (std::string url = Getenv(name); !url.empty()) return {TrimSlash(url), true};
    }
  }
  const std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return {"https://s3." + region + "." + domain, false};
}

// For fixed credentials: the provider is left unset here, and the Client constructor makes a
// static one from them.
base::Result<Config> NewConfig(const std::string& region, const Credentials& credentials) {
  if (!RegionName(region)) return base::Fail(base::Sprintf("invalid region %q", region));
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return base::Fail(std::string("the credentials are empty"));
  }
  Config c;
  c.region = region;
  c.credentials = credentials;
  c.endpoint = ResolveEndpoint(region);
  return c;
}

// For credentials that may change: nothing is retrieved here, so a provider that has none yet
// shows only at the first request.
base::Result<Config> NewConfig(const std::string& region,
                               std::shared_ptr<CredentialsProvider> provider) {
  if (!RegionName(region)) return base::Fail(base::Sprintf("invalid region %q", region));
  if (!provider) return base::Fail(std::string("no credentials provider"));
  Config c;
  c.region = region;
  c.provider = std::move(provider);
  c.endpoint = ResolveEndpoint(region);
  return c;
}

// Idle easy handles: each keeps its connections alive for the next request that takes it.
struct Client::Handles {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      // The lock covers the list alone; a handle that has been taken belongs to one exchange until
      // it is given back.
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the handle used last, whose connection is the most likely to be still open.
        CURL* h = idle.back();
        idle.pop_back();
        // Drops the options of the previous request, among them pointers to objects on that call's
        // stack, but keeps the open connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
  // Frees only the handles that are back in the list, so no exchange may be running when the
  // client is destroyed.
  ~Handles() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

// Fills in the defaults once, so that Exchange can use the configuration without further checks;
// at least one attempt is always made.
Client::Client(Config config) : config_(std::move(config)), handles_(std::make_unique<Handles>()) {
  GlobalInit();
  if (config_.endpoint.url.empty()) config_.endpoint = ResolveEndpoint(config_.region);
  config_.endpoint.url = TrimSlash(config_.endpoint.url);
  if (config_.max_attempts < 1) config_.max_attempts = 1;
  if (config_.clock == nullptr) config_.clock = &base::RealClock();
  if (config_.service.empty()) config_.service = "s3";
  if (!config_.provider) config_.provider = StaticProvider(config_.credentials);
  // Built last, as it needs the service name after its default is set. The form is libcurl's
  // "provider1:provider2:region:service".
  sigv4_ = "aws:amz:" + config_.region + ":" + config_.service;
}

// Defined here because destroying the unique_ptr needs the complete type Handles, which only this
// file has.
Client::~Client() = default;

std::string Client::Url(const std::string& bucket, const std::string& key,
                        const std::string& query) const {
  std::string url;
  const std::string path = key.empty() ? "/" : "/" + UriEncode(key, true);
  if (config_.endpoint.path_style || !VirtualHostable(bucket)) {
    url = config_.endpoint.url + "/" + UriEncode(bucket, false) + (key.empty() ? "" : path);
  } else {
    const std::string& base = config_.endpoint.url;
    const size_t scheme = base.find("://");
    // An endpoint without a scheme gets the bucket at its very start.
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    url = base.substr(0, host) + bucket + "." + base.substr(host) + path;
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

// Runs the attempts of one request. An error means that credentials, transfer or context failed;
// an answer is returned whatever its status once it is not to be retried or the attempts are used
// up. Apart from the locked handle pool it changes no member of the client itself.
base::Result<Client::Answer> Client::Exchange(std::string_view what, const std::string& url,
                                              const std::string& method,
                                              const std::vector<std::string>& extra,
                                              std::string_view body,
                                              const std::function<bool(const Answer&)>& retry,
                                              const base::ContextPtr& ctx) {
  // Computed once for all attempts, as the body does not change. libcurl signs with the hash given
  // in this header, since it cannot hash data that it will only get from a read callback.
  const std::string content_hash = "x-amz-content-sha256: " + Sha256Hex(body);
  const cleanhttp::ProxySettings proxy = cleanhttp::ProxyFromEnvironment();
  const std::string& proxy_url =
      base::ToLower(url.substr(0, 8)) == "https://" ? proxy.https : proxy.http;
  // The back-off needs a context even when the caller gave none; the background one brings the
  // configured clock.
  const base::ContextPtr waits = ctx ? ctx : base::Background(*config_.clock);
  base::Error last;
  bool refreshed = false;   // the one resend after an expired-token answer was made
  bool resend_now = false;  // that resend waits for no back-off
  for (int attempt = 1; attempt <= config_.max_attempts; ++attempt) {
    // Reads and clears the flag in one step, so only the resend itself skips the wait and later
    // retries back off again.
    const bool at_once = std::exchange(resend_now, false);
    if (attempt > 1 && !at_once) {
      if (auto st = base::Sleep(waits, Backoff(config_, attempt - 1)); !st) {
        return base::Fail(base::Error::Context(std::string(what), st.error()));
      }
    }
    // Asked for at each attempt, so that a retry uses credentials renewed in the meantime. A
    // failure here ends the request and is not retried.
    auto creds = config_.provider->Retrieve();
    if (!creds) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("%s: no credentials: %v", what, creds.error()), creds.error()));
    }
    const std::string token =
        creds->session_token.empty() ? "" : "x-amz-security-token: " + creds->session_token;
    CURL* h = handles_->Take();
    if (h == nullptr) return base::Fail(std::string(what) + ": cannot make a request handle");
    ExchangeState ex;
    ex.body = body;
    ex.ctx = ctx.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, content_hash.c_str());
    if (!token.empty()) headers = curl_slist_append(headers, token.c_str());
    for (const std::string& hdr : extra) headers = curl_slist_append(headers, hdr.c_str());
    cleanhttp::CloseOnExecSockets(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Set even when empty: an empty string tells libcurl to use no proxy, whereas an unset option
    // would make it read the environment by itself.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    if (config_.stall_timeout.count() > 0) {
      // Gives up when the transfer stays below one byte a second for this long. There is no limit
      // on the total time, so a large but moving transfer is not cut. libcurl takes the number as
      // seconds.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout.count()));
    }
    // libcurl calls the progress function only when NOPROGRESS is 0; without a context there is
    // nothing to watch for.
    if (ctx) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    }
    // With this option the user name and password are not sent but serve as key id and secret key
    // of the signature.
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, creds->access_key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, creds->secret_access_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (method == "PUT" || method == "POST") {
      // A true upload sends no form content type, which would become the object's type.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
      // UPLOAD by itself makes the request a PUT; this changes only the verb and leaves the
      // handling of the body alone.
      if (method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // The callbacks point into ex, errbuf and headers, all local to this round of the loop, so
    // they must stay alive until this returns.
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // The credentials must not linger in an idle handle's options.
    curl_easy_setopt(h, CURLOPT_USERNAME, "");
    curl_easy_setopt(h, CURLOPT_PASSWORD, "");
    handles_->Give(h);

    if (rc != CURLE_OK) {
      // Checked before the retry logic, so that a cancelled call ends at once with the context's
      // error and not with libcurl's message about an aborted callback.
      if (ctx && ctx->Done()) {
        return base::Fail(base::Error::Context(std::string(what), ctx->Err().error()));
      }
      // libcurl's buffer has the details, but some failures leave it empty.
      const std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      last = base::Error(base::Sprintf("%s: %s", what, cause));
      if (attempt == config_.max_attempts) {
        const std::string tries = attempt > 1 ? base::Sprintf(" (%d attempts)", attempt) : "";
        return base::Fail(base::Error(last.message() + tries));
      }
      continue;
    }
    // The strings are moved out of ex, which this attempt does not need any more.
    Answer answer{status, std::move(ex.answer), std::move(ex.etag), std::move(ex.error_type),
                  attempt};
    if (status >= 200 && status < 300) return answer;
    if (!refreshed && ExpiredToken(answer)) {
      // Container and instance credentials end after hours; the provider fetches new ones.
      config_.provider->Expire(*creds);
      refreshed = true;
      resend_now = true;
      // Cancels the loop's increment, so the resend does not use up an attempt. With max_attempts
      // 3 and an expired token at attempt 3, the counter goes to 2 and back to 3, and the resend
      // still takes place. The refreshed flag keeps this from repeating without end.
      --attempt;
      continue;
    }
    // A caller's own rule replaces the default completely, server errors included.
    const bool again = retry ? retry(answer) : status >= 500;
    if (!again || attempt == config_.max_attempts) return answer;
  }
  return base::Fail(last);
}

// The way of the object-store calls: it uses the default retry rule and no context, so these calls
// cannot be cancelled. The error text is built up from what the answer offers, as in "PutObject
// logs/a: status 503 SlowDown: try later (3 attempts)".
base::Result<Client::Answer> Client::Do(std::string_view op, const std::string& method,
                                        const std::string& bucket, const std::string& key,
                                        const std::string& query, std::string_view body) {
  const std::string what = base::Sprintf("%s %s/%s", op, bucket, key);
  auto a = Exchange(what, Url(bucket, key, query), method, {}, body, nullptr, nullptr);
  if (!a) return a;
  if (a->status >= 200 && a->status < 300) return a;
  std::string text = base::Sprintf("%s: status %d", what, a->status);
  if (const std::string code = XmlFirst(a->body, "Code"); !code.empty()) {
    text += " " + code;
    if (const std::string msg = XmlFirst(a->body, "Message"); !msg.empty()) text += ": " + msg;
  }
  if (a->attempts > 1) text += base::Sprintf(" (%d attempts)", a->attempts);
  // The kind lets callers tell a refusal by the service from a failed transfer, which carries no
  // such kind.
  return base::Fail(base::Error(text, std::string(kKindStatus)));
}

// The way of the other services: the path goes straight behind the endpoint, with no bucket and no
// encoding, and the caller must look at the answer's status itself.
base::Result<Client::Answer> Client::Send(const Call& call) {
  const std::string path =
      call.path.empty() || call.path.front() != '/' ? "/" + call.path : call.path;
  return Exchange(call.op, config_.endpoint.url + path, call.method, call.headers, call.body,
                  call.retry, call.ctx);
}

base::Status Client::PutObject(const std::string& bucket, const std::string& key,
                               std::string_view body) {
  auto a = Do("PutObject", "PUT", bucket, key, "", body);
  if (!a) return base::Fail(a.error());
  return base::Ok();
}

base::Result<std::string> Client::GetObject(const std::string& bucket, const std::string& key) {
  auto a = Do("GetObject", "GET", bucket, key, "", "");
  if (!a) return base::Fail(a.error());
  return std::move(a->body);
}

// Collects the keys page by page; an error on a later page discards the keys gathered so far.
base::Result<std::vector<std::string>> Client::ListObjects(const std::string& bucket,
                                                           const std::string& prefix) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    // Parameters in the sorted order the signature's canonical query wants.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + UriEncode(token, false) + "&";
    query += "list-type=2&prefix=" + UriEncode(prefix, false);
    auto a = Do("ListObjectsV2", "GET", bucket, "", query, "");
    if (!a) return base::Fail(a.error());
    for (std::string& k : XmlAll(a->body, "Key")) keys.push_back(std::move(k));
    token = XmlFirst(a->body, "NextContinuationToken");
    // Both conditions are needed: a page that claims to be cut off but brings no token would
    // otherwise start the listing over for ever.
    if (XmlFirst(a->body, "IsTruncated") != "true" || token.empty()) return keys;
  }
}

base::Status Client::DeleteObject(const std::string& bucket, const std::string& key) {
  auto a = Do("DeleteObject", "DELETE", bucket, key, "", "");
  if (!a) return base::Fail(a.error());
  return base::Ok();
}

base::Result<std::string> Client::CreateMultipartUpload(const std::string& bucket,
                                                        const std::string& key) {
  // The '=' is written out because the canonical query of the signature gives a parameter without
  // a value that form.
  auto a = Do("CreateMultipartUpload", "POST", bucket, key, "uploads=", "");
  if (!a) return base::Fail(a.error());
  std::string id = XmlFirst(a->body, "UploadId");
  if (id.empty()) {
    return base::Fail(
        base::Sprintf("CreateMultipartUpload %s/%s: no upload id in the answer", bucket, key));
  }
  return id;
}

// Returns the part's ETag as the service sent it, usually with its quotes; CompleteMultipartUpload
// has to give back the same text.
base::Result<std::string> Client::UploadPart(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id, int part_number,
                                             std::string_view body) {
  auto a = Do("UploadPart", "PUT", bucket, key,
              base::Sprintf("partNumber=%d&uploadId=%s", part_number, UriEncode(upload_id, false)),
              body);
  if (!a) return base::Fail(a.error());
  return std::move(a->etag);
}

// Writes the parts in the order given. The service wants them by ascending number, which is how
// Uploader fills its list.
base::Status Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id,
                                             const std::vector<CompletedPart>& parts) {
  std::string doc = "<CompleteMultipartUpload>";
  for (const CompletedPart& p : parts) {
    doc += base::Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", p.number,
                         XmlEscape(p.etag));
  }
  doc += "</CompleteMultipartUpload>";
  auto a = Do("CompleteMultipartUpload", "POST", bucket, key,
              "uploadId=" + UriEncode(upload_id, false), doc);
  if (!a) return base::Fail(a.error());
  // The service may answer 200 and still report a failure in the body.
  if (a->body.find("<Error>") != std::string::npos) {
    return base::Fail(
        base::Error(base::Sprintf("CompleteMultipartUpload %s/%s: %s: %s", bucket, key,
                                  XmlFirst(a->body, "Code"), XmlFirst(a->body, "Message")),
                    std::string(kKindStatus)));
  }
  return base::Ok();
}

base::Status Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id) {
  auto a = Do("AbortMultipartUpload", "DELETE", bucket, key,
              "uploadId=" + UriEncode(upload_id, false), "");
  if (!a) return base::Fail(a.error());
  return base::Ok();
}

// Lists the uploads that were begun but neither completed nor aborted, whose parts still take up
// space.
base::Result<std::vector<Client::MultipartUpload>> Client::ListMultipartUploads(
    const std::string& bucket) {
  std::vector<MultipartUpload> out;
  std::string key_marker, id_marker;
  for (;;) {
    std::string query;
    if (!key_marker.empty()) query += "key-marker=" + UriEncode(key_marker, false) + "&";
    query += "uploads=";
    if (!id_marker.empty()) query += "&upload-id-marker=" + UriEncode(id_marker, false);
    auto a = Do("ListMultipartUploads", "GET", bucket, "", query, "");
    if (!a) return base::Fail(a.error());
    for (const std::string& u : XmlAll(a->body, "Upload")) {
      out.push_back({XmlFirst(u, "Key"), XmlFirst(u, "UploadId")});
    }
    key_marker = XmlFirst(a->body, "NextKeyMarker");
    id_marker = XmlFirst(a->body, "NextUploadIdMarker");
    // An answer that is marked as cut off but has no key marker ends the loop, as the next request
    // would begin again at the first page.
    if (XmlFirst(a->body, "IsTruncated") != "true" || key_marker.empty()) return out;
  }
}

Uploader::Uploader(std::shared_ptr<Client> client, UploaderOptions options)
    : client_(std::move(client)), options_(options) {
  // Raises a part size that is too small, zero or negative; this also keeps Upload from dividing
  // by zero.
  if (options_.part_size < kMinPartSize) options_.part_size = kMinPartSize;
}

// A failed multi-part upload is aborted, or left in place if the options say so, and the error
// returned is the one that came first; a failed abort is added to its text only.
base::Result<UploadOutput> Uploader::Upload(const std::string& bucket, const std::string& key,
                                            std::string_view body) {
  const auto part_size = static_cast<size_t>(options_.part_size);
  // A body of exactly one part, or an empty one, needs no multi-part upload; its output keeps the
  // default values.
  if (body.size() <= part_size) {
    if (auto st = client_->PutObject(bucket, key, body); !st) return base::Fail(st.error());
    return UploadOutput{};
  }
  auto id = client_->CreateMultipartUpload(bucket, key);
  if (!id) return base::Fail(id.error());
  // Rounds up: a body of 20 MiB with parts of 8 MiB gives 3, of 8, 8 and 4 MiB.
  const size_t count = (body.size() + part_size - 1) / part_size;
  // Sized in advance, so that each worker writes to its own element and needs no lock for it.
  std::vector<CompletedPart> parts(count);
  std::atomic<size_t> next{0};
  std::mutex mu;
  base::Status st = base::Ok();  // the first failure, under mu
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic counter hands out each index once. After a failure the other workers finish the
    // part they are sending and then stop.
    for (size_t i = next++; i < count && !failed.load(); i = next++) {
      // Part numbers start at 1, the indexes at 0.
      const int n = static_cast<int>(i) + 1;
      // substr shortens the last part to what is left of the body.
      auto etag = client_->UploadPart(bucket, key, *id, n, body.substr(i * part_size, part_size));
      if (!etag) {
        std::lock_guard lock(mu);
        // Keeps the first failure; later ones are often only its consequences.
        if (st) st = base::Fail(etag.error());
        failed = true;
        return;
      }
      parts[i] = {n, std::move(*etag)};
    }
  };
  // No more threads than parts, and at least one worker when concurrency is zero or negative. A
  // single worker runs on the calling thread.
  const size_t workers = std::min(count, static_cast<size_t>(std::max(1, options_.concurrency)));
  if (workers <= 1) {
    work();
  } else {
    // The jthreads join at the end of this block, so st and parts can be read below without the
    // lock.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }
  // Completes only when each part has arrived; a failure of this step also goes to the clean-up
  // below.
  if (st) st = client_->CompleteMultipartUpload(bucket, key, *id, parts);
  if (st) return UploadOutput{static_cast<int>(parts.size())};
  if (options_.leave_parts_on_error) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("multi-part upload %s failed, its parts are left in the bucket: %v", *id,
                      st.error()),
        st.error()));
  }
  // Without the abort, the service would keep the parts already sent.
  if (auto ab = client_->AbortMultipartUpload(bucket, key, *id); !ab) {
    return base::Fail(base::Error::Wrap(
        base::Sprintf("multi-part upload %s failed: %v; aborting it failed too: %v", *id,
                      st.error(), ab.error()),
        st.error()));
  }
  return base::Fail(base::Error::Wrap(
      base::Sprintf("multi-part upload %s failed and was aborted: %v", *id, st.error()),
      st.error()));
}

}  // namespace mv::s3ext
