/*
 * Sends over the caller's client in two ways: a loop that goes on after a failed body and gathers
 * the errors, and a single exchange that hands the response back only for a 2xx status.
 */
#include "internal/integration/stream/send.h"

#include <utility>

#include "base/sprintf.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::stream {

base::Status SendBodies(httpext::Client& client, std::vector<std::string> bodies,
                        std::string_view label, const BodyRequestFn& request,
                        const SentStatusFn& rework) {
  base::MultiError errs;
  for (std::string& body : bodies) {
    const cleanhttp::Request req = request(std::move(body));
    base::Status st = httpext::SendWithCaringResponseCode(client, req, label);
    // Runs for successes too, so `rework` must pass an ok status through.
    if (rework) st = rework(std::move(st));
    // Moving from `body` leaves the vector's size alone, so a lone status returns here without the
    // multi-error around it.
    if (bodies.size() == 1) return st;
    errs.Append(st);
  }
  return errs.ErrorOrNil();
}

base::Result<cleanhttp::Response> DoWithStatusCheck(httpext::Client& client,
                                                    const cleanhttp::Request& req,
                                                    std::string_view label,
                                                    std::source_location where) {
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  // 200 and 299 pass; 199 and 300 fail.
  if (resp->status < 200 || resp->status > 299) {
    if (log::TraceOn()) {
      log::Trace(log::FmtLoc("%s status code: %d - response body: %s", where), label, resp->status,
                 resp->body.substr(0, 1024));
    }
    return base::Fail(base::Sprintf("%s returned unexpected status code: %v", label, resp->status));
  }
  return resp;
}

}  // namespace mv::stream
