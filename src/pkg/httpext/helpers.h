// Small helpers the HTTP senders combine with the instrumented client: a bounded parallel sender,
// converters of unsuccessful responses into errors, and a send that judges the status code.
// All are safe to call from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"
#include "pkg/log/log.h"

namespace mv::httpext {

// Sends every request with at most `limit` (at least 1) worker threads, each taking the next
// request when it is done with one, and gathers the failures, in the order they arrive, into one
// multi-error. Returns once every send finished. `label` names the destination in the trace line.
template <typename Req>
base::Status FanOut(const std::function<base::Status(const Req&)>& send,
                    const std::vector<Req>& requests, int limit, std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  if (limit < 1) limit = 1;
  std::mutex mu;
  base::MultiError errs;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < requests.size(); i = next.fetch_add(1)) {
      base::Status st = send(requests[i]);
      if (!st) {
        std::lock_guard lock(mu);
        errs.Append(st);
      }
    }
  };
  const size_t workers = std::min(requests.size(), static_cast<size_t>(limit));
  {
    // One worker runs here; the others on threads of their own, joined when the scope ends.
    std::vector<std::jthread> threads;
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    if (workers > 0) work();
  }
  log::Trace("Fanout for %s with %d limit, %d requests and %d errors, took %d msec", label, limit,
             requests.size(), errs.size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count());
  return errs.ErrorOrNil();
}

// None for no response or a 2xx status; else "url: <url>\nresponse: <dump>".
base::Status ResponseToError(std::string_view url, const cleanhttp::Response* resp);
base::Status ResponseNoSuccessToError(std::string_view url, const cleanhttp::Response* resp);

// Sends with `client` and turns a status outside 200..299 into an error; the body (at most
// kMaxBodyInError bytes of it) reaches the error only while trace logging is on.
base::Status SendWithCaringResponseCode(Client& client, const cleanhttp::Request& req,
                                        std::string_view name);

}  // namespace mv::httpext
