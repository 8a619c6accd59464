/*
 * Turns the outcome of an HTTP exchange into a status value. The converters judge a response the
 * caller already holds, while the sending helper performs the request itself, times it and judges
 * the answer. Both take 200 to 299 as success but quote different things on failure: the
 * converters the redacted address and a dump, the sender the caller's name for the request.
 */
#include "pkg/httpext/helpers.h"

#include "base/sprintf.h"

namespace mv::httpext {

base::Status ResponseToError(std::string_view url, const cleanhttp::Response* resp) {
  // A null response passes as success, so a caller has to report a transport failure itself.
  if (resp == nullptr || (resp->status >= 200 && resp->status <= 299)) return base::Ok();
  return base::Fail(
      base::Sprintf("url: %s\nresponse: %v", cleanhttp::RedactURL(url), DumpResponse(*resp)));
}

base::Status ResponseNoSuccessToError(std::string_view url, const cleanhttp::Response* resp) {
  return ResponseToError(url, resp);
}

base::Status SendWithCaringResponseCode(Client& client, const cleanhttp::Request& req,
                                        std::string_view name) {
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  // Measured right after the send, so that both trace lines give the time of the exchange without
  // the logging.
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  if (resp->status >= 200 && resp->status <= 299) {
    if (log::TraceOn()) {
      log::Trace("%s returned status code: %v, in %v ms.", name, resp->status, elapsed);
    }
    return base::Ok();
  }
  // Stays empty while trace logging is off, which selects the shorter error text at the end; an
  // empty answer takes that same path.
  std::string body;
  if (log::TraceOn()) {
    body = CapBody(resp->body);
    log::Trace("%s status code: %d - response body: %s in %v ms.", name, resp->status, body,
               elapsed);
  }
  if (!body.empty()) {
    return base::Fail(base::Sprintf("%s returned unexpected status code: %v response: %s", name,
                                    resp->status, body));
  }
  return base::Fail(base::Sprintf("%s returned unexpected status code: %v", name, resp->status));
}

}  // namespace mv::httpext
