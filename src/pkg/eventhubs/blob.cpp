/*
 * Builds, signs and sends requests to the blob store. The public operations fill in a BlobRequest
 * and pass it to Do, which forms the URL, completes the headers, signs them through StringToSign
 * and the credential, and turns a status of 300 or above into an error. That error's kind carries
 * the status, which BlobStatus reads back so that operations can accept the codes meaning "exists
 * already". Signing has to come after every other header is in place, since the signature covers
 * them.
 */
#include "pkg/eventhubs/blob.h"

#include <ctime>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/eventhubs/auth.h"

namespace mv::eventhubs {

namespace {

// Sent as x-ms-version and signed along with the other x-ms- headers. The service chooses its
// signing rules by this version, among them the blank length for an empty body, so a change here
// has to be checked against StringToSign.
constexpr std::string_view kVersion = "2021-08-06";

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the local tm; gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The first match in any letter case wins. A missing header gives an empty string, which is also
// what StringToSign needs for its blank lines.
std::string HeaderValue(const cleanhttp::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::string();
}

// Each "/"-separated segment escaped on its own.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (const std::string& seg : base::Split(path, "/")) {
    if (!out.empty()) out += '/';
    // Escaping the whole path at once would turn its slashes into %2F; by segment, "a/b c" becomes
    // "a/b%20c".
    out += QueryEscape(seg);
  }
  return out;
}

}  // namespace

base::Result<SharedKeyCredential> SharedKeyCredential::New(std::string account,
                                                           std::string_view key) {
  if (account.empty()) return base::Fail("storage account name must not be empty");
  if (key.empty()) return base::Fail("storage account key must not be empty");
  // Decoded once here, because the HMAC is keyed with the raw bytes and not with their base64
  // text.
  auto decoded = Base64Decode(key);
  if (!decoded) return base::Fail("storage account key is not base64");
  return SharedKeyCredential(std::move(account), std::move(*decoded));
}

std::string SharedKeyCredential::Authorization(std::string_view string_to_sign) const {
  return "SharedKey " + account_ + ":" + Base64Encode(HmacSha256(key_, string_to_sign));
}

// The service rebuilds this text from the request it receives, so each newline and the order of
// the lines count. Creating container "c" gives "PUT", three blank lines for encoding, language
// and length, one for the MD5, "application/octet-stream", six more blank lines, the sorted x-ms-
// lines, "/account/c" and "restype:container".
std::string StringToSign(const std::string& account, const std::string& method,
                         const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& query,
                         const cleanhttp::Headers& headers) {
  std::string length = HeaderValue(headers, "Content-Length");
  // A zero length is signed as a blank line although the header itself is sent as "0".
  if (length == "0") length.clear();
  std::string s = method + "\n";
  for (std::string_view h : {"Content-Encoding", "Content-Language"}) {
    s += HeaderValue(headers, h) + "\n";
  }
  s += length + "\n";
  // Date stays blank for requests from Do, which sends the time as x-ms-date instead.
  for (std::string_view h : {"Content-MD5", "Content-Type", "Date", "If-Modified-Since", "If-Match",
                             "If-None-Match", "If-Unmodified-Since", "Range"}) {
    s += HeaderValue(headers, h) + "\n";
  }
  // The map puts the lower-cased names in sorted order, as the canonical form requires. Of two
  // headers with the same name the later one wins.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : headers) {
    std::string name = base::ToLower(k);
    if (name.starts_with("x-ms-")) ms[name] = std::string(base::TrimSpace(v));
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // When the endpoint's path already starts with the account, as with an emulator, the name
  // appears twice: "/acct/acct/container".
  s += "/" + account + path;
  // Parameters are signed unescaped, with names in lower case and sorted. Repeated ones share a
  // line, so the values "b" and "a" of "include" become "include:a,b".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : query) params[base::ToLower(k)].push_back(v);
  for (auto& [k, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + k + ":" + base::Join(values, ",");
  }
  return s;
}

BlobClient::BlobClient(SharedKeyCredential cred, std::string endpoint, std::string container,
                       std::chrono::nanoseconds timeout)
    : cred_(std::move(cred)),
      endpoint_(base::TrimSuffix(endpoint, "/")),
      container_(std::move(container)),
      timeout_(timeout),
      http_(cleanhttp::DefaultClient(timeout)) {}

base::Result<cleanhttp::Response> BlobClient::Do(const BlobRequest& req) const {
  // The path as sent; behind an emulator's endpoint it starts with the account.
  std::string base_path;
  // The search for the path starts after "://", so the scheme's own slashes are not taken for it.
  // An endpoint ending in "host:10000/acct" gives "/acct"; one without a path leaves base_path
  // empty.
  if (size_t scheme = endpoint_.find("://"); scheme != std::string::npos) {
    if (size_t slash = endpoint_.find('/', scheme + 3); slash != std::string::npos) {
      base_path = endpoint_.substr(slash);
    }
  }
  // The same escaped text goes into the URL and the signature, so the two cannot differ.
  const std::string rel = "/" + QueryEscape(container_) +
                          (req.blob.empty() ? std::string() : "/" + EscapePath(req.blob));
  std::string url = endpoint_ + rel;
  for (size_t i = 0; i < req.query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + QueryEscape(req.query[i].first) + "=" +
           QueryEscape(req.query[i].second);
  }
  cleanhttp::Request r;
  r.method = req.method;
  r.url = url;
  r.body = req.body;
  r.headers = req.headers;
  r.headers.emplace_back("x-ms-date", HttpDate());
  r.headers.emplace_back("x-ms-version", std::string(kVersion));
  // A PUT or POST without a body still states its length as 0, while a GET without one gets no
  // length header.
  if (req.method == "PUT" || req.method == "POST" || !req.body.empty()) {
    r.headers.emplace_back("Content-Length", std::to_string(req.body.size()));
    if (HeaderValue(r.headers, "Content-Type").empty()) {
      // Named and signed, or libcurl would send a form type of its own.
      r.headers.emplace_back("Content-Type", "application/octet-stream");
    }
  }
  // Added last: a signed header added or changed after this point would make the service refuse
  // the request.
  r.headers.emplace_back("Authorization",
                         cred_.Authorization(StringToSign(cred_.Account(), req.method,
                                                          base_path + rel, req.query, r.headers)));
  auto resp = http_->Do(r);
  if (!resp) return base::Fail(resp.error());
  if (resp->status >= 300) {
    // Taken from a header and not the body, so it is there for HEAD answers too, which have no
    // body.
    std::string code = resp->Header("x-ms-error-code");
    return base::Fail(
        base::Error(base::Sprintf("%s %s: status %d %s", req.method,
                                  req.blob.empty() ? container_ : req.blob, resp->status, code),
                    "status:" + std::to_string(resp->status)));
  }
  return resp;
}

int BlobStatus(const base::Error& err) {
  // Walks the chain of causes, so a wrapped error still yields its status. The prefix "status:"
  // has 7 characters, so "status:409" gives 409.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind().starts_with("status:")) return std::atoi(e->kind().c_str() + 7);
  }
  return 0;
}

base::Status BlobClient::CreateContainer() const {
  BlobRequest req;
  req.method = "PUT";
  req.query = {{"restype", "container"}};
  auto resp = Do(req);
  // 409 is the answer for a container that exists, which makes repeated calls succeed.
  if (!resp && BlobStatus(resp.error()) != 409) return base::Fail(resp.error());
  return base::Ok();
}

base::Status BlobClient::CreateIfAbsent(const std::string& blob, const std::string& body) const {
  BlobRequest req;
  req.method = "PUT";
  req.blob = blob;
  req.body = body;
  // "If-None-Match: *" makes the store refuse the write when the blob exists, so the check and the
  // creation are one step and two racing hosts cannot overwrite each other.
  req.headers = {{"x-ms-blob-type", "BlockBlob"}, {"If-None-Match", "*"}};
  auto resp = Do(req);
  if (!resp) {
    const int status = BlobStatus(resp.error());
    // 409: it exists under a lease; 412: it exists.
    if (status != 409 && status != 412) return base::Fail(resp.error());
  }
  return base::Ok();
}

base::Result<std::string> BlobClient::Get(const std::string& blob) const {
  BlobRequest req;
  req.blob = blob;
  auto resp = Do(req);
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->body);
}

base::Status BlobClient::Put(const std::string& blob, const std::string& body,
                             const std::string& lease_id,
                             const std::map<std::string, std::string>& metadata) const {
  BlobRequest req;
  req.method = "PUT";
  req.blob = blob;
  req.body = body;
  req.headers = {{"x-ms-blob-type", "BlockBlob"}};
  // Without a lease id no lease header is sent, and the store then refuses the write if the blob
  // is under a lease.
  if (!lease_id.empty()) req.headers.emplace_back("x-ms-lease-id", lease_id);
  for (const auto& [k, v] : metadata) req.headers.emplace_back("x-ms-meta-" + k, v);
  auto resp = Do(req);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Result<cleanhttp::Response> BlobClient::Head(const std::string& blob) const {
  BlobRequest req;
  req.method = "HEAD";
  req.blob = blob;
  return Do(req);
}

base::Status BlobClient::Lease(const std::string& blob, const std::string& action,
                               const std::string& lease_id, int seconds) const {
  BlobRequest req;
  req.method = "PUT";
  req.blob = blob;
  req.query = {{"comp", "lease"}};
  req.headers = {{"x-ms-lease-action", action}};
  // The caller proposes the lease id, so it knows the id without reading the response. The
  // duration is sent for this action alone.
  if (action == "acquire") {
    req.headers.emplace_back("x-ms-lease-duration", std::to_string(seconds));
    req.headers.emplace_back("x-ms-proposed-lease-id", lease_id);
  } else if (action == "break") {
    // Breaking needs no lease id, since the caller need not be the holder; a period of 0 ends the
    // lease at once.
    req.headers.emplace_back("x-ms-lease-break-period", "0");
  } else {
    // Renew and release have to prove ownership with the holder's id. Any other action text ends
    // up here as well.
    req.headers.emplace_back("x-ms-lease-id", lease_id);
  }
  auto resp = Do(req);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace mv::eventhubs
