// Sending shared by the stream pushers: the bodies of one item posted one by one, and a single
// request whose status is checked before the kind judges the answer's body.
//
// Thread-safety: free functions without shared state; they are as safe as the client they use.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"

namespace mv::stream {

// Builds the request that carries one body.
using BodyRequestFn = std::function<cleanhttp::Request(std::string body)>;
// Reworks the status of one sent body (for instance to name what was sent in its error).
using SentStatusFn = std::function<base::Status(base::Status)>;

// Sends every body, in order, with the request `request` builds for it through
// `httpext::SendWithCaringResponseCode` under `label`, passing each status through `rework` when
// given. With one body its status is returned as it is; with several every failure is gathered
// into one multi-error (none for no bodies).
base::Status SendBodies(httpext::Client& client, std::vector<std::string> bodies,
                        std::string_view label, const BodyRequestFn& request,
                        const SentStatusFn& rework = nullptr);

// `client.Do(req)`, with a status outside 200..299 turned into the error "<label> returned
// unexpected status code: <status>" after the trace line "<label> status code: <status> -
// response body: <first 1024 bytes>". Otherwise the response, whose body the caller judges. The
// trace line is written as the caller's (`where`), so the caller's file selects it in
// "MV_TRACE_FILES".
base::Result<cleanhttp::Response> DoWithStatusCheck(
    httpext::Client& client, const cleanhttp::Request& req, std::string_view label,
    std::source_location where = std::source_location::current());

}  // namespace mv::stream
