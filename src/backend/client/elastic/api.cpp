/*
 * Resolves an endpoint into node addresses and an authorization value once, in New, and then sends
 * requests with them. After New the only member that Perform changes is the atomic counter that
 * picks the starting node, so concurrent calls need no lock. The credentials are also kept as a
 * list of secrets, which is handed to the transport and used to mask error texts.
 */
#include "backend/client/elastic/api.h"

#include <cstdlib>

#include "base/sprintf.h"
#include "base/strings.h"
#include "records/json_reader.h"

namespace mv::elastic {

base::Result<std::string> AddressFromCloudID(std::string_view cloud_id) {
  const size_t colon = cloud_id.find(':');
  if (colon == std::string_view::npos || cloud_id.find(':', colon + 1) != std::string_view::npos) {
    return base::Fail("cannot parse cloud id: unexpected format");
  }
  auto decoded = records::Base64Decode(cloud_id.substr(colon + 1));
  if (!decoded) return base::Fail("cannot parse cloud id: " + decoded.error().message());
  std::vector<std::string> parts = base::Split(*decoded, "$");
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
    return base::Fail("cannot parse cloud id: invalid encoded value");
  }
  return "https://" + parts[1] + "." + parts[0];
}

base::Result<std::vector<std::string>> NodeAddresses(const Endpoint& endpoint) {
  std::vector<std::string> out;
  if (!endpoint.CloudID.empty()) {
    auto addr = AddressFromCloudID(endpoint.CloudID);
    if (!addr) return base::Fail(addr.error());
    out.push_back(*addr);
  } else if (!endpoint.Addresses.empty()) {
    out = endpoint.Addresses;
  } else if (const char* env = std::getenv("ELASTICSEARCH_URL"); env != nullptr && *env != '\0') {
    for (const std::string& a : base::SplitAndTrim(env, ",")) {
      if (!a.empty()) out.push_back(a);
    }
  }
  // This also catches an environment variable that holds only commas or blanks, so the list is
  // never empty and Perform can take a remainder by its size.
  if (out.empty()) out.push_back("http://localhost:9200");
  for (std::string& a : out) {
    // The lower-case copy serves only the scheme test; the address keeps its own spelling. One bad
    // address fails the whole list.
    const std::string lower = base::ToLower(a);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return base::Fail(base::Sprintf("cannot create client: address %q is not an http(s) URL",
                                      cleanhttp::RedactURL(a)));
    }
    while (a.ends_with('/')) a.pop_back();
  }
  return out;
}

std::string AuthorizationValue(const Endpoint& endpoint) {
  if (!endpoint.Token.empty()) return "APIKey " + endpoint.Token;
  if (!endpoint.Username.empty() || !endpoint.Password.empty()) {
    return "Basic " + records::Base64Encode(endpoint.Username + ":" + endpoint.Password);
  }
  return "";
}

base::Result<std::unique_ptr<API>> API::New(const Endpoint& endpoint) {
  auto addresses = NodeAddresses(endpoint);
  if (!addresses) return base::Fail(addresses.error());
  std::unique_ptr<API> api(new API());
  api->addresses_ = std::move(*addresses);
  api->authorization_ = AuthorizationValue(endpoint);
  api->transport_ = cleanhttp::NewTransport(nullptr);
  for (const std::string* s : {&endpoint.Token, &endpoint.Password}) {
    if (!s->empty()) api->secrets_.push_back(*s);
  }
  // The header carries user name and password in encoded form, which masking the plain password
  // would not catch, so the part after the scheme word is a secret of its own.
  if (!api->authorization_.empty()) {
    api->secrets_.push_back(api->authorization_.substr(api->authorization_.find(' ') + 1));
  }
  return api;
}

std::string API::Mask(std::string text) const {
  return cleanhttp::MaskSecrets(std::move(text), secrets_);
}

base::Result<cleanhttp::Response> API::Perform(const base::ContextPtr& ctx,
                                               const APIRequest& req) const {
  cleanhttp::Request hreq;
  hreq.method = req.method;
  hreq.ctx = ctx;
  hreq.body = req.body;
  hreq.secrets = secrets_;
  if (!req.body.empty()) hreq.headers.emplace_back("Content-Type", req.content_type);
  if (!authorization_.empty()) hreq.headers.emplace_back("Authorization", authorization_);
  // The counter only spreads the load, so relaxed order is enough. With three addresses and a
  // counter of 4, the nodes are tried in the order 1, 2, 0.
  const size_t first = next_.fetch_add(1, std::memory_order_relaxed);
  base::Result<cleanhttp::Response> last = base::Fail("no node address");
  for (size_t i = 0; i < addresses_.size(); ++i) {
    hreq.url = addresses_[(first + i) % addresses_.size()] + req.path;
    // Each node gets the full req.timeout, so a call that fails over can last longer than one
    // limit.
    last = transport_->RoundTrip(hreq, req.timeout, 0);
    // A response with an error status ends the loop too; only a failed exchange moves on to the
    // next node, and not once the context is done.
    if (last || (ctx && ctx->Done())) break;
  }
  if (!last) return base::Fail(base::Error::Wrap(Mask(last.error().message()), last.error()));
  return last;
}

// The limit counts bytes, so a multi-byte character may be cut in two.
std::string CutBody(std::string_view body, size_t limit) {
  return std::string(body.substr(0, std::min(body.size(), limit)));
}

}  // namespace mv::elastic
