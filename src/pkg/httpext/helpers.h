// Small helpers the HTTP senders combine with the instrumented client: a bounded parallel sender,
// converters of unsuccessful responses into errors, and a send that judges the status code.
// All are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"
#include "pkg/log/log.h"

namespace mv::httpext {

// Sends every request on its own thread with at most `limit` (at least 1) sends at once and
// gathers the failures, in the order they arrive, into one multi-error. Returns once every send
// finished. `label` names the destination in the trace line.
template <typename Req>
base::Status FanOut(const std::function<base::Status(const Req&)>& send,
                    const std::vector<Req>& requests, int limit, std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  if (limit < 1) limit = 1;
  std::mutex mu;
  std::condition_variable cv;
  int free_slots = limit;
  base::Chan<base::Status> results(0);
  std::vector<std::jthread> tasks;
  tasks.reserve(requests.size());
  for (const Req& req : requests) {
    tasks.emplace_back([&, r = &req] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return free_slots > 0; });
        --free_slots;
      }
      base::Status st = send(*r);
      (void)results.Send(std::move(st));
      {
        std::lock_guard lock(mu);
        ++free_slots;
      }
      cv.notify_one();
    });
  }
  base::MultiError errs;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (auto st = results.Recv()) errs.Append(*st);
  }
  for (auto& t : tasks) t.join();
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

// Sends with `client` and turns a status outside 200..299 into an error; the body reaches the
// error only while trace logging is on.
base::Status SendWithCaringResponseCode(Client& client, const cleanhttp::Request& req,
                                        std::string_view name);

}  // namespace mv::httpext
