/*
 * Collects documents from many threads in one buffer and sends them as bulk requests from a single
 * worker thread. Add appends under mu_; a full buffer, a timer tick or Close wakes Run, which
 * takes the buffer and passes it to Flush without holding the lock. Send repeats passing failures,
 * then Settle reports each document's outcome or DropAll gives up the batch. Counters are atomic,
 * so health and Stats read them without mu_. Close drains what is buffered and joins the worker.
 */
#include "backend/client/elastic/bulk_indexer.h"

#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "base/random.h"
#include "base/sprintf.h"
#include "pkg/health/health.h"
#include "pkg/retry/retry.h"

namespace mv::elastic {
namespace {

constexpr std::string_view kComponent = "elastic_bulk_indexer";

// Health names in use: two clients of one index (one replacing the other) must not share one.
std::mutex& NamesMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& Names() {
  static std::set<std::string> names;
  return names;
}

// The first claim of "x" gets "x", the next ones "x/1" and "x/2" while the earlier names are held.
// Test and insert share one lock, so two indexers cannot claim the same name.
std::string ClaimName(const std::string& base) {
  std::lock_guard lock(NamesMu());
  std::string name = base;
  for (int i = 1; Names().contains(name); ++i) name = base + "/" + std::to_string(i);
  Names().insert(name);
  return name;
}

void ReleaseName(const std::string& name) {
  std::lock_guard lock(NamesMu());
  Names().erase(name);
}

// These statuses report overload or a gateway trouble that may pass. Others, such as 400, go back
// to Flush, which drops the batch without another try.
bool Resendable(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

double Uniform() { return std::uniform_real_distribution<double>(0, 1)(base::ThreadRandom()); }

}  // namespace

// The api pointer is not owned and must outlive the indexer, because the worker uses it until
// Close has joined the thread. The timer and the worker start last, when the state they use is set
// up.
BulkIndexer::BulkIndexer(const API* api, BulkIndexerConfig cfg)
    : api_(api),
      cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? cfg_.clock : &base::RealClock()),
      path_("/" + cfg_.index + "/_bulk?timeout=" + cfg_.timeout_param),
      health_name_(ClaimName(std::string(kComponent) + "/" + cfg_.index)),
      flush_ctx_(base::WithCancel(base::Background())) {
  health::Registry& registry = cfg_.health != nullptr ? *cfg_.health : health::DefaultRegistry();
  // The callback captures this and may run beside the worker, so it reads atomics and settings
  // that stay fixed. Its status follows the last flush as a whole: documents rejected one by one
  // raise "documents.failed" but leave the status OK.
  health_ = registry.Hold(health_name_, [this] {
    auto h = std::make_shared<health::Health>();
    const bool failing = last_flush_failed_.load();
    h->Status = std::string(failing ? health::kStatusNOK : health::kStatusOK);
    h->Metrics["component"] = std::string(kComponent);
    h->Metrics["running"] = !closed_.load();
    h->Metrics["index"] = cfg_.index;
    h->Metrics["error.count"] = static_cast<double>(failed_flushes_.load());
    h->Metrics["success.count"] = static_cast<double>(flushes_.load());
    h->Metrics["documents.added"] = static_cast<double>(added_.load());
    h->Metrics["documents.indexed"] = static_cast<double>(indexed_.load());
    h->Metrics["documents.failed"] = static_cast<double>(failed_.load());
    h->Metrics["documents.dropped"] = static_cast<double>(dropped_.load());
    h->Metrics["flush.resends"] = static_cast<double>(resends_.load());
    return h;
  });
  ArmTick();
  worker_ = base::NamedThread("es-bulk-worker", [this] { Run(); });
}

// The order matters: the health entry goes before its name is released, so a successor cannot
// claim the name while the old entry still holds it.
BulkIndexer::~BulkIndexer() {
  Close();
  health_.Reset();
  ReleaseName(health_name_);
}

// Each timer fires once and arms the next. The stop flag is tested under timer_mu_, so a callback
// that runs during Close cannot start a new one. An interval of zero or less turns timed flushes
// off.
void BulkIndexer::ArmTick() {
  std::lock_guard lock(timer_mu_);
  if (timer_stopped_ || cfg_.flush_interval.count() <= 0) return;
  timer_id_ = clock_->AfterFunc(clock_->SteadyNow() + cfg_.flush_interval, [this] {
    {
      // The flag is set under mu_ so that the worker cannot miss it between testing its condition
      // and falling asleep. The lock is released before ArmTick takes timer_mu_, so the two are
      // not held together here.
      std::lock_guard lk(mu_);
      tick_ = true;
    }
    work_cv_.notify_one();
    ArmTick();
  });
}

// Blocks while the buffer is full, until there is room, the context is done or the indexer closes.
// Ok means buffered, not indexed; the outcome goes to the handler, which must stay alive until
// then. Action and body are copied in unescaped, and the body must be a single line because the
// bulk format separates entries by newlines.
base::Status BulkIndexer::Add(const base::ContextPtr& ctx, std::string_view action,
                              std::string_view body, const BulkItemHandler* handler) {
  const base::ContextPtr c = ctx ? ctx : base::Background();
  std::unique_lock lk(mu_);
  // A full buffer is waiting for the worker, which is still sending the one before it.
  room_cv_.wait(lk, c->stop_token(),
                [&] { return closing_ || current_.body.size() < cfg_.flush_bytes; });
  if (closing_ || c->Done()) {
    lk.unlock();
    dropped_.fetch_add(1);
    if (closing_) return base::Fail("bulk indexer is closed");
    return base::Fail(c->Err().error());
  }
  Batch& b = current_;
  Item item{};
  // Offsets stay valid when the string grows or the batch is moved, which pointers would not. For
  // action "index" and body "{}", the action line starts at 0 with length 12, its newline left
  // out, and the body starts at 13 with length 2.
  item.action_offset = b.body.size();
  b.body += "{\"";
  b.body += action;
  b.body += "\":{}}\n";
  item.action_len = b.body.size() - item.action_offset - 1;
  item.body_offset = b.body.size();
  b.body += body;
  item.body_len = body.size();
  b.body += '\n';
  item.ctx = ctx;
  item.handler = handler;
  b.items.push_back(std::move(item));
  // The limit is tested before and after appending, not against the new size, so one document can
  // push the buffer past it: with a limit of 100 and 99 bytes held, the next one is still
  // accepted.
  const bool full = b.body.size() >= cfg_.flush_bytes;
  lk.unlock();
  added_.fetch_add(1, std::memory_order_relaxed);
  if (full) work_cv_.notify_one();
  return base::Ok();
}

void BulkIndexer::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk,
                  [&] { return closing_ || tick_ || current_.body.size() >= cfg_.flush_bytes; });
    // Cleared before the flush, so a tick that arrives while a batch is being sent stays set and
    // causes another round.
    tick_ = false;
    const bool closing = closing_;
    if (!current_.items.empty()) {
      // A moved-from string has no specified content, so the buffer is reset explicitly. Unlocking
      // then lets Add fill the new buffer while this one is on its way, and the waiting callers
      // are woken for it.
      Batch batch = std::move(current_);
      current_ = Batch{};
      lk.unlock();
      room_cv_.notify_all();
      Flush(batch);
      lk.lock();
      continue;  // the buffer may have filled again meanwhile
    }
    // Reached only with an empty buffer, so documents accepted before closing are flushed before
    // the thread ends.
    if (closing) return;
  }
}

// Only the first call does the work; later ones return at once. Do not call it from a handler or
// flush hook: those run on the worker, which would be joining itself.
void BulkIndexer::Close() {
  if (closed_.exchange(true)) return;
  base::TimerId id = 0;
  {
    std::lock_guard lock(timer_mu_);
    timer_stopped_ = true;
    id = timer_id_;
  }
  clock_->StopTimer(id);
  // The closing flushes may not hold the caller's stop for long.
  auto cancel = flush_ctx_.cancel;
  // Uses the real clock, so the limit also passes when cfg_.clock stands still. Cancelling the
  // flush context makes Send give up, and the remaining batches are then dropped and reported. The
  // callback holds a copy of cancel, not this.
  const base::TimerId limit = base::RealClock().AfterFunc(
      base::RealClock().SteadyNow() + cfg_.close_limit, [cancel] { cancel(); });
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  work_cv_.notify_one();
  room_cv_.notify_all();
  // The limit timer is stopped only after the join, since it has to be able to cut short the
  // flushes the join waits for.
  if (worker_.joinable()) worker_.join();
  base::RealClock().StopTimer(limit);
}

// Returns any answer whose status is not worth a resend, including errors, and leaves judging it
// to Flush. With cfg_.resends at 3 the batch is sent at most 4 times, and in each attempt Perform
// may try all nodes.
base::Result<cleanhttp::Response> BulkIndexer::Send(const Batch& batch) {
  APIRequest req;
  req.method = "POST";
  req.path = path_;
  req.body = batch.body;
  req.content_type = "application/x-ndjson";
  req.timeout = cfg_.request_timeout;
  std::chrono::nanoseconds interval = cfg_.resend_wait;
  for (int attempt = 0;; ++attempt) {
    auto res = api_->Perform(flush_ctx_.ctx, req);
    base::Error err;
    if (!res) {
      err = res.error();
    } else if (Resendable(res->status)) {
      err = base::Error(
          base::Sprintf("flush: status: %d, resp: %s", res->status, CutBody(res->body)));
    } else {
      return res;
    }
    if (attempt >= cfg_.resends || flush_ctx_.ctx->Done()) {
      return base::Fail(base::Error(base::Sprintf("%s (%d documents dropped after %d attempts)",
                                                  err.message(), batch.items.size(), attempt + 1)));
    }
    resends_.fetch_add(1, std::memory_order_relaxed);
    // A true result ends the attempts, so a cancelled context does not have to sit out the wait.
    // The random factor keeps clients that failed together from resending together.
    if (flush_ctx_.ctx->WaitFor(retry::RandomizedWait(interval, Uniform()))) {
      return base::Fail(base::Error(base::Sprintf("%s (%d documents dropped after %d attempts)",
                                                  err.message(), batch.items.size(), attempt + 1)));
    }
    interval = retry::NextInterval(interval);
  }
}

// Runs on the worker without mu_, as do the hooks and handlers called below it. They must not wait
// for buffer room, which only this thread makes.
void BulkIndexer::Flush(Batch& batch) {
  if (cfg_.on_flush_start) cfg_.on_flush_start();
  auto res = Send(batch);
  if (!res) {
    DropAll(batch, res.error());
  } else if (res->status < 200 || res->status > 299) {
    DropAll(batch, base::Error(base::Sprintf("flush: status: %d, resp: %s", res->status,
                                             CutBody(res->body))));
  } else {
    Settle(batch, *res);
  }
  if (cfg_.on_flush_end) cfg_.on_flush_end();
}

// Counts one failed flush but every document as dropped. Handlers get an empty item response and
// the shared error; the error pointer and the text views are valid only during the call.
void BulkIndexer::DropAll(Batch& batch, const base::Error& err) {
  failed_flushes_.fetch_add(1);
  dropped_.fetch_add(batch.items.size());
  last_flush_failed_.store(true);
  if (cfg_.on_error) cfg_.on_error(err);
  for (const Item& it : batch.items) {
    if (it.handler == nullptr) continue;
    it.handler->OnFailure(
        it.ctx, std::string_view(batch.body).substr(it.action_offset, it.action_len),
        std::string_view(batch.body).substr(it.body_offset, it.body_len), {}, &err);
  }
}

// Pairs answers with documents by position, since the store lists its items in request order. A
// document rejected inside a successful answer is not sent again; its handler decides what to do.
void BulkIndexer::Settle(Batch& batch, const cleanhttp::Response& res) {
  const std::string_view body(batch.body);
  auto action_of = [&](const Item& it) { return body.substr(it.action_offset, it.action_len); };
  auto doc_of = [&](const Item& it) { return body.substr(it.body_offset, it.body_len); };

  // The common answer: nothing failed and nobody wants to hear about successes.
  const std::string_view head = std::string_view(res.body).substr(0, 256);
  // Looking only at the start of the answer avoids parsing a large body in the usual case. If the
  // text is not found there, for instance because of different spacing, the full parse below
  // settles the batch.
  if (head.find("\"errors\":false") != std::string_view::npos) {
    bool any_wants = false;
    for (const Item& it : batch.items) {
      if (it.handler != nullptr && it.handler->WantsSuccess()) {
        any_wants = true;
        break;
      }
    }
    if (!any_wants) {
      flushes_.fetch_add(1);
      indexed_.fetch_add(batch.items.size());
      last_flush_failed_.store(false);
      return;
    }
  }

  // Parsing without exceptions gives a discarded value for bad JSON. That is not an object, so
  // items stays null and the batch is dropped.
  nlohmann::json doc = nlohmann::json::parse(res.body, nullptr, false);
  const nlohmann::json* items = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("items");
    if (it != doc.end() && it->is_array()) items = &*it;
  }
  if (items == nullptr) {
    // The store took the request but its answer says nothing about the items.
    DropAll(batch, base::Error(base::Sprintf("flush: unreadable answer, status: %d, resp: %s",
                                             res.status, CutBody(res.body))));
    return;
  }
  // Counted only once the items are readable, so a batch adds to either flushes_ or
  // failed_flushes_, not both.
  flushes_.fetch_add(1);
  last_flush_failed_.store(false);
  const base::Error missing("the store gave no answer for the item");
  for (size_t i = 0; i < batch.items.size(); ++i) {
    const Item& it = batch.items[i];
    BulkItemResponse r;
    bool answered = false;
    if (i < items->size() && (*items)[i].is_object() && !(*items)[i].empty()) {
      // An item looks like {"index":{"status":201}}. Taking the first value reaches the details
      // without knowing the action's name.
      const nlohmann::json& info = (*items)[i].begin().value();
      if (info.is_object()) {
        answered = true;
        if (auto s = info.find("status"); s != info.end() && s->is_number()) {
          r.status = s->get<int>();
        }
        if (auto e = info.find("error"); e != info.end() && e->is_object()) {
          if (auto t = e->find("type"); t != e->end() && t->is_string()) r.error_type = *t;
          if (auto t = e->find("reason"); t != e->end() && t->is_string()) r.error_reason = *t;
        }
      }
    }
    if (!answered) {
      failed_.fetch_add(1);
      if (it.handler != nullptr)
        it.handler->OnFailure(it.ctx, action_of(it), doc_of(it), r, &missing);
    } else if (!r.error_type.empty() || r.status > 201) {
      failed_.fetch_add(1);
      if (it.handler != nullptr)
        it.handler->OnFailure(it.ctx, action_of(it), doc_of(it), r, nullptr);
    } else {
      indexed_.fetch_add(1);
      if (it.handler != nullptr && it.handler->WantsSuccess()) {
        it.handler->OnSuccess(it.ctx, action_of(it), doc_of(it), r);
      }
    }
  }
}

// The counters are read one after another while the worker may be changing them, so the sums need
// not match. Add counts a document after releasing the lock, so indexed can briefly run ahead of
// added.
BulkIndexerStats BulkIndexer::Stats() const {
  BulkIndexerStats s;
  s.added = added_.load();
  s.indexed = indexed_.load();
  s.failed = failed_.load();
  s.dropped = dropped_.load();
  s.flushes = flushes_.load();
  s.failed_flushes = failed_flushes_.load();
  s.resends = resends_.load();
  return s;
}

}  // namespace mv::elastic
