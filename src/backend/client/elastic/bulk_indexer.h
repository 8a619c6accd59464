// The bulk indexer: collects documents into one NDJSON bulk body per index and sends it with one
// worker when the body reaches its size limit, every flush interval and when it is closed.
//
// Used by the search-store client for its log documents. A flush that fails in transport or
// that the store answers with 429, 502, 503 or 504 is sent again (up to `resends` times, with
// growing waits) before its documents are dropped; a flush the store refused otherwise is not
// sent again, and neither are items the store rejected one by one (without document ids a resend
// would store the others twice). Dropped and rejected documents and failed flushes are counted
// and shown in the indexer's health report, "nok" from a failed flush until one succeeds.
// `Add` waits while the buffer is full and the worker is busy, so at most about two flushes'
// worth of documents are held. Safe for use from many threads; callbacks run on the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client/elastic/api.h"
#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "pkg/health/health.h"

namespace mv::elastic {

// The store's answer for one item of a bulk request.
struct BulkItemResponse {
  int status = 0;
  std::string error_type;
  std::string error_reason;
};

// What happens to each item after its flush; one handler serves many items and must outlive the
// indexer. Called on the worker thread.
class BulkItemHandler {
 public:
  virtual ~BulkItemHandler() = default;
  // False lets the indexer skip reading the answers of items that succeeded.
  virtual bool WantsSuccess() const { return true; }
  virtual void OnSuccess(const base::ContextPtr& ctx, std::string_view action,
                         std::string_view body, const BulkItemResponse& res) const = 0;
  // `err` is set when the item has no answer of its own (its flush failed); `res` otherwise.
  virtual void OnFailure(const base::ContextPtr& ctx, std::string_view action,
                         std::string_view body, const BulkItemResponse& res,
                         const base::Error* err) const = 0;
};

struct BulkIndexerConfig {
  std::string index;
  size_t flush_bytes = 5'000'000;
  std::chrono::nanoseconds flush_interval = std::chrono::seconds(5);
  // The bulk API's own "timeout" parameter.
  std::string timeout_param = "10s";
  std::chrono::nanoseconds request_timeout = kBulkRequestTimeout;
  int resends = 3;
  // First wait before a resend; later waits grow by half each time.
  std::chrono::nanoseconds resend_wait = std::chrono::milliseconds(500);
  // How long the closing flushes may take, resends included, before their documents are dropped.
  std::chrono::nanoseconds close_limit = std::chrono::seconds(5);
  // Drives the flush interval; the real clock when null.
  base::Clock* clock = nullptr;
  // Where the health report goes (its agent instance's registry); the process's when null.
  health::Registry* health = nullptr;
  // A flush that failed for good.
  std::function<void(const base::Error&)> on_error;
  std::function<void()> on_flush_start;
  std::function<void()> on_flush_end;
};

struct BulkIndexerStats {
  uint64_t added = 0;           // documents taken by Add
  uint64_t indexed = 0;         // documents the store accepted
  uint64_t failed = 0;          // documents the store rejected one by one
  uint64_t dropped = 0;         // documents lost with a failed flush or refused by Add
  uint64_t flushes = 0;         // flushes the store answered with 2xx
  uint64_t failed_flushes = 0;  // flushes given up
  uint64_t resends = 0;         // bulk requests sent again
};

class BulkIndexer {
 public:
  // `api` must outlive the indexer. Starts the worker and registers the health report.
  BulkIndexer(const API* api, BulkIndexerConfig cfg);
  ~BulkIndexer();
  BulkIndexer(const BulkIndexer&) = delete;
  BulkIndexer& operator=(const BulkIndexer&) = delete;

  // Queues one item; `body` is one JSON document. Fails (the item then counts as dropped) when
  // the indexer is closed or `ctx` ends while waiting for room.
  base::Status Add(const base::ContextPtr& ctx, std::string_view action, std::string_view body,
                   const BulkItemHandler* handler);
  // Stops the interval, sends what is buffered and ends the worker. A second call does nothing.
  void Close();

  BulkIndexerStats Stats() const;
  const std::string& HealthName() const { return health_name_; }

 private:
  struct Item {
    size_t action_offset, action_len, body_offset, body_len;
    base::ContextPtr ctx;
    const BulkItemHandler* handler;
  };
  struct Batch {
    std::string body;
    std::vector<Item> items;
  };

  void Run();
  void ArmTick();
  void Flush(Batch& batch);
  // Sends the batch, resending on transport failures and busy answers; fills `res` or fails.
  base::Result<cleanhttp::Response> Send(const Batch& batch);
  void Settle(Batch& batch, const cleanhttp::Response& res);
  void DropAll(Batch& batch, const base::Error& err);

  const API* api_;
  BulkIndexerConfig cfg_;
  base::Clock* clock_;
  std::string path_;
  std::string health_name_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable_any room_cv_;
  Batch current_;
  bool tick_ = false;
  bool closing_ = false;

  std::mutex timer_mu_;
  bool timer_stopped_ = false;
  base::TimerId timer_id_ = 0;

  base::ContextAndCancel flush_ctx_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> last_flush_failed_{false};
  std::atomic<uint64_t> added_{0}, indexed_{0}, failed_{0}, dropped_{0}, flushes_{0},
      failed_flushes_{0}, resends_{0};
  base::NamedThread worker_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

}  // namespace mv::elastic
