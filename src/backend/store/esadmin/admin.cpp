/*
 * Sends the search store's administrative requests for indices and customer API keys. The public
 * calls build a path and body, pass them through Perform, and turn transport errors and statuses
 * outside 200 to 299 into error results. Creating a token and deleting it are two halves of one
 * format: the first encodes key id and key, the second decodes them to find the id.
 */
#include "backend/store/esadmin/admin.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "records/json_reader.h"

namespace mv::esadmin {
namespace {

// The one place where a request is built, so every call gets the client's time limit. A client
// without an API object is reported as stopped before anything is sent.
base::Result<cleanhttp::Response> Perform(const elastic::Client& cl, const base::ContextPtr& ctx,
                                          std::string method, std::string path, std::string body) {
  const elastic::API* api = cl.Elastic();
  if (api == nullptr) return base::Fail("client is stopped");
  elastic::APIRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(body);
  req.timeout = cl.request_timeout();
  return api->Perform(ctx, req);
}

// Percent-encodes a name so that it stays one path segment: "a/b" becomes "a%2Fb". '*' passes
// through, so a pattern such as "log-*" keeps its meaning. The loop variable is unsigned because
// isalnum is undefined for negative values.
std::string PathSegment(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Shared by creation and deletion, which differ only in method and in the verb used in messages.
// Success needs a response, a fully read body and a 2xx status, checked in that order.
base::Status IndexCall(const elastic::Client& cl, const base::ContextPtr& ctx,
                       const std::string& method, const std::string& index, std::string_view verb) {
  auto res = Perform(cl, ctx, method, "/" + PathSegment(index), "");
  if (!res) return base::Fail(base::Sprintf("unable to %s index, error: %v", verb, res.error()));
  if (res->body_error) {
    return base::Fail(base::Sprintf("unable to get response body, error: %v", *res->body_error));
  }
  if (res->status >= 200 && res->status <= 299) {
    // The doubled percent sign survives the inner Sprintf as "%s", so the logger receives "create
    // index response: %s" and fills in the body itself.
    log::TraceC(ctx, base::Sprintf("%s index response: %%s", verb), res->body);
    return base::Ok();
  }
  return base::Fail(base::Sprintf("unable to %s index: %s, status: %d, resp: %s", verb, index,
                                  res->status, elastic::CutBody(res->body)));
}

}  // namespace

base::Status CreateIndex(const elastic::Client& cl, const base::ContextPtr& ctx,
                         const std::string& index) {
  return IndexCall(cl, ctx, "PUT", index, "create");
}

base::Status DeleteIndex(const elastic::Client& cl, const base::ContextPtr& ctx,
                         const std::string& index) {
  return IndexCall(cl, ctx, "DELETE", index, "delete");
}

// For organisation "o1" and prefix "p" the result is
// {"name":"o1","role_descriptors":{"o1-role":{"index":[{"names":["p*","mv-agent-health*"],"privileges":["create_doc"]}]}}}.
// The End calls must mirror this nesting from the inside out.
std::string APIKeyRequestJSON(const std::string& org_id, const std::string& index_prefix) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name").String(org_id);
  w.Key("role_descriptors").BeginObject();
  w.Key(org_id + "-role").BeginObject();
  w.Key("index").BeginArray().BeginObject();
  w.Key("names")
      .BeginArray()
      .String(index_prefix + "*")
      .String(std::string(kHealthIndexPrefix) + "*");
  w.EndArray();
  w.Key("privileges").BeginArray().String("create_doc").EndArray();
  w.EndObject().EndArray();
  w.EndObject().EndObject().EndObject();
  return w.Take();
}

base::Result<std::string> CreateCustomerToken(const elastic::Client& cl,
                                              const base::ContextPtr& ctx,
                                              const std::string& org_id,
                                              const std::string& index_prefix) {
  auto res =
      Perform(cl, ctx, "POST", "/_security/api_key", APIKeyRequestJSON(org_id, index_prefix));
  if (!res) return base::Fail(base::Sprintf("unable to create api key, error: %v", res.error()));
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an error result.
  nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
  std::string id, key;
  if (answer.is_discarded() || !answer.is_object()) {
    return base::Fail(base::Sprintf("unable decode api key response error: %v",
                                    "the answer is not a JSON object"));
  }
  records::JsonReader r(answer);
  r.Str("id", id).Str("api_key", key);
  if (!r.status()) {
    return base::Fail(
        base::Sprintf("unable decode api key response error: %v", r.status().error()));
  }
  // Checked after decoding, so a failed request whose answer is not a JSON object is reported as a
  // decode error without its status. The message leaves out the body, which could contain the key.
  if (res->status < 200 || res->status > 299) {
    return base::Fail(base::Sprintf("unable create customer api key org id: %s, status: %d", org_id,
                                    res->status));
  }
  return records::Base64Encode(id + ":" + key);
}

base::Status DeleteCustomerToken(const elastic::Client& cl, const base::ContextPtr& ctx,
                                 const std::string& token) {
  auto decoded = records::Base64Decode(token);
  if (!decoded) return base::Fail(decoded.error());
  const size_t colon = decoded->find(':');
  // Exactly one colon is required: "id:key" passes, while "id" and "a:b:c" are refused before any
  // request is sent. The error text does not repeat the token.
  if (colon == std::string::npos || decoded->find(':', colon + 1) != std::string::npos) {
    return base::Fail("invalid decoded token: expected one colon between key id and key");
  }
  const std::string id = decoded->substr(0, colon);
  base::JsonWriter w;
  // Only the key id is sent; the key itself is not needed to invalidate it.
  w.BeginObject().Key("id").String(id).EndObject();
  auto res = Perform(cl, ctx, "DELETE", "/_security/api_key", w.Take());
  if (!res) {
    return base::Fail(base::Sprintf("unable to call invalidate api key, error: %v", res.error()));
  }
  if (res->body_error) {
    return base::Fail(base::Sprintf("unable to get response body, error: %v", *res->body_error));
  }
  if (res->status >= 200 && res->status <= 299) return base::Ok();
  return base::Fail(base::Sprintf("unable invalidate api key id: %s, status: %d, resp: %s", id,
                                  res->status, elastic::CutBody(res->body)));
}

}  // namespace mv::esadmin
