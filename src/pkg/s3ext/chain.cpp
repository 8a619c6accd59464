/*
 * Looks for credentials in the environment, a shared file, a container endpoint and the instance
 * metadata service in turn, and returns the first set found or one error that joins the reasons
 * collected on the way. Both network sources take the same path: they build a URL and headers,
 * Fetch makes one bounded request, and FromDocument turns the JSON answer into Credentials. The
 * metadata source needs three requests in order (session token, role name, role document), since
 * the later ones use the earlier answers. DefaultChainProvider wraps the whole walk in a callback.
 * Nothing is kept between calls but the one-time libcurl set-up.
 */
#include "pkg/s3ext/chain.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "base/env.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/timeconv.h"
#include "pkg/cleanhttp/curl_sockets.h"

namespace mv::s3ext {
namespace {

using base::Getenv;

struct Reply {
  // Stays 0 when the exchange ended before a response arrived.
  long status = 0;
  std::string body;
};

// The libcurl write callback. Taking fewer bytes than were offered makes the transfer fail, so an
// answer above 1 MiB ends as an error of Fetch and never as a cut-off document.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Credential documents are small; a larger answer is not one.
  if (out->size() + size * n > (1 << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

// One request to a metadata address: no proxy, no retry, the short time-outs of `o`. Errors
// name the address and the failure, never the answer's content.
base::Result<Reply> Fetch(const ChainOptions& o, const std::string& method, const std::string& url,
                          const std::vector<std::string>& headers) {
  // The global set-up has to come before the first easy handle, and concurrent calls of Fetch must
  // not run it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Fail(std::string("cannot make a request handle"));
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const std::string& hdr : headers) list = curl_slist_append(list, hdr.c_str());
  cleanhttp::CloseOnExecSockets(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl may use signals for its time-outs, which does not suit a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The star matches every host, so proxy variables in the environment cannot send a request for a
  // link-local address to a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  // The empty POSTFIELDS give the PUT a body of length 0, so libcurl neither waits for upload data
  // nor reads any from standard input.
  if (method == "PUT") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  // A status such as 404 is still CURLE_OK here; only a failed transfer becomes an error, and
  // callers must check the status themselves.
  if (rc != CURLE_OK) {
    return base::Fail(base::Sprintf("%s %s: %s", method, url,
                                    errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  return reply;
}

// "2024-01-01T12:00:00Z", perhaps with a fraction of the second or a numeric offset: the
// "Expiration" of a credential document. None when it is not such a time.
std::optional<base::SysTime> ParseExpiration(const std::string& text) {
  base::CivilTime c;
  int year = 0, consumed = 0;
  // The widths are maximums, so "2024-1-01T12:00:00" also gives six fields but consumes 18
  // characters; the test for 19 refuses it. %n does not count towards the result, and consumed
  // stays 0 when the scan stops early.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &c.month, &c.day, &c.hour,
                  &c.minute, &c.second, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  c.year = year;
  std::string_view rest = std::string_view(text).substr(19);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    for (; !rest.empty() && rest.front() >= '0' && rest.front() <= '9'; rest.remove_prefix(1)) {
      // Digits past the ninth are read but dropped, as they lie below a nanosecond.
      if (digits++ < 9) c.nanos = c.nanos * 10 + (rest.front() - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten make it 250000000.
    for (int i = digits; i < 9; ++i) c.nanos *= 10;
  }
  // Only the form with a colon counts as an offset: "-05:30" gives h = 5, m = 30 and
  // offset_seconds = -19800, while "-0530" falls through and is refused.
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto two = [&](size_t at) {
      return std::isdigit(static_cast<unsigned char>(rest[at])) &&
                     std::isdigit(static_cast<unsigned char>(rest[at + 1]))
                 ? (rest[at] - '0') * 10 + (rest[at + 1] - '0')
                 : -1;
    };
    const int h = two(1), m = two(4);
    if (h < 0 || m < 0) return std::nullopt;
    c.offset_seconds = (rest[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  } else if (rest != "Z" && rest != "z") {
    return std::nullopt;
  }
  return base::TimeFromCivil(c);
}

// The JSON credential document of the container and metadata endpoints.
base::Result<Credentials> FromDocument(const std::string& body, std::string_view source) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // test turns into an error.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail(std::string("the credentials answer is not a JSON object"));
  }
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    // A member that is absent or not a string reads as empty, so a numeric "AccessKeyId" is
    // reported as lacking.
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A document without "Code" is accepted; when the member is there, anything but "Success" is an
  // error.
  if (const std::string code = text("Code"); !code.empty() && code != "Success") {
    return base::Fail(base::Sprintf("the credentials answer says %q", code));
  }
  // The session token may be empty; only the key id and the secret key are required.
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::string(source)};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return base::Fail(std::string("the credentials answer lacks the key id or the secret key"));
  }
  if (const std::string when = text("Expiration"); !when.empty()) {
    c.expires = ParseExpiration(when);
    // Credentials that say they expire, at a time nobody can read, are taken for short-lived
    // ones rather than for keys that last for ever.
    if (!c.expires) return base::Fail(base::Sprintf("unreadable credentials expiration %q", when));
  }
  return c;
}

// "scheme://host[:port]/..." -> scheme and host (brackets of an IPv6 host removed).
void SplitUrl(const std::string& url, std::string& scheme, std::string& host) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return;
  scheme = base::ToLower(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = base::ToLower(host);
}

// Expects the lower-case, bracket-free host that SplitUrl makes. The prefix "127." is not enough
// by itself: "127.0.0.1.example.org" is a DNS name that may lead anywhere, and its letters make
// the test fail.
bool TrustedHttpHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// The relative URI wins when both variables are set. The address is checked before the token is
// even read, so a refused URI costs no request.
base::Result<Credentials> ContainerCredentials(const ChainOptions& options) {
  std::string url;
  if (std::string rel = Getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    // "creds" and "/creds" lead to the same address.
    url = options.container_host + (rel.front() == '/' ? "" : "/") + rel;
  } else if (std::string full = Getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    std::string scheme, host;
    SplitUrl(full, scheme, host);
    if (scheme != "https" && !(scheme == "http" && TrustedHttpHost(host))) {
      return base::Fail(base::Sprintf(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback or container address, "
          "not %q",
          host));
    }
    url = full;
  } else {
    return base::Fail(std::string("no container credentials endpoint is set"));
  }
  std::vector<std::string> headers;
  std::string token = Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The file wins over the token variable and is read again on each call, so a replaced token is
  // picked up. Trimming removes the line end that such files usually have, which the check below
  // would refuse.
  if (std::string file = Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    std::ifstream in(file);
    if (!in) return base::Fail(std::string("cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"));
    std::stringstream ss;
    ss << in.rdbuf();
    token = std::string(base::TrimSpace(ss.str()));
  }
  // The token goes into a header line as it is; a line break inside it would start another header.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(std::string("the container authorization token holds a line break"));
  }
  if (!token.empty()) headers.push_back("Authorization: " + token);
  auto reply = Fetch(options, "GET", url, headers);
  if (!reply) return base::Fail(reply.error());
  if (reply->status != 200) {
    return base::Fail(base::Sprintf("the container endpoint answered status %d", reply->status));
  }
  return FromDocument(reply->body, kContainerSource);
}

// Each step needs the one before: the session token authorizes the other two requests, and the
// role's name completes the URL of the last.
base::Result<Credentials> InstanceMetadataCredentials(const ChainOptions& options) {
  std::string root = options.metadata_endpoint;
  if (std::string env = Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT"); !env.empty()) root = env;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> headers;
  auto token = Fetch(options, "PUT", root + "/latest/api/token",
                     {"X-aws-ec2-metadata-token-ttl-seconds: 21600"});
  // A transfer failure ends this source at once, so a host without the service waits for one
  // time-out and not for three. A status other than 200 is no such failure and goes on without the
  // token.
  if (!token) return base::Fail(token.error());
  // Without a session token the service may still answer the older unauthenticated form.
  if (token->status == 200 && !token->body.empty() &&
      token->body.find_first_of("\r\n") == std::string::npos) {
    headers.push_back("X-aws-ec2-metadata-token: " + token->body);
  }
  const std::string roles_url = root + "/latest/meta-data/iam/security-credentials/";
  auto roles = Fetch(options, "GET", roles_url, headers);
  if (!roles) return base::Fail(roles.error());
  if (roles->status != 200) {
    return base::Fail(base::Sprintf("the instance metadata service answered status %d for the role",
                                    roles->status));
  }
  // Only the first line names the role that is used; without a line end, find gives npos and the
  // whole body is taken.
  std::string role(base::TrimSpace(roles->body.substr(0, roles->body.find('\n'))));
  // The name is appended to the URL unencoded, so a character that would change the path or begin
  // a query or fragment is refused.
  if (role.empty() || role.find_first_of("/?#") != std::string::npos) {
    return base::Fail(std::string("the instance has no usable role"));
  }
  auto doc = Fetch(options, "GET", roles_url + role, headers);
  if (!doc) return base::Fail(doc.error());
  if (doc->status != 200) {
    return base::Fail(
        base::Sprintf("the instance metadata service answered status %d for the role's credentials",
                      doc->status));
  }
  return FromDocument(doc->body, kInstanceSource);
}

// A source that fails never ends the walk: its message is kept, and the reasons appear together
// once the last source has failed too.
base::Result<Credentials> DefaultChainCredentials(const ChainOptions& options) {
  std::vector<std::string> reasons;
  auto env = EnvironmentCredentials();
  if (env) return env;
  reasons.push_back("environment: " + env.error().message());

  std::string file = Getenv("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    // With neither the variable nor HOME set, file stays empty and this source is passed over
    // without a reason in the final error.
    if (std::string home = Getenv("HOME"); !home.empty()) file = home + "/.aws/credentials";
  }
  std::string profile = Getenv("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  if (!file.empty()) {
    auto shared = SharedFileCredentials(file, profile);
    if (shared) return shared;
    reasons.push_back("shared credentials file: " + shared.error().message());
  }

  auto container = ContainerCredentials(options);
  if (container) return container;
  reasons.push_back("container: " + container.error().message());

  if (base::ToLower(Getenv("AWS_EC2_METADATA_DISABLED")) == "true") {
    reasons.push_back("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  } else {
    auto instance = InstanceMetadataCredentials(options);
    if (instance) return instance;
    reasons.push_back("instance metadata: " + instance.error().message());
  }
  return base::Fail("no credentials in the default chain: " + base::Join(reasons, "; "));
}

std::shared_ptr<CredentialsProvider> DefaultChainProvider(const ChainOptions& options,
                                                          RefreshOptions refresh) {
  // The options are captured by value because the provider calls the function long after this call
  // has returned.
  return std::make_shared<RefreshingProvider>(
      [options] { return DefaultChainCredentials(options); }, refresh);
}

}  // namespace mv::s3ext
