/*
 * Stores log documents and answers searches, term and maximum aggregations, and pattern queries
 * through a client interface. Queries build a request, marshal it to JSON and hand it to the
 * client inside Tracked, which times the work and leaves the result unchanged. The two pattern
 * queries go through PageAll, which follows the store's after keys and then merges records of the
 * same item; the history query also passes each series through FillGaps. Query bounds are in
 * nanoseconds, while points and windows are in milliseconds.
 */
#include "backend/store/logrepo/repo.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/duration.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/span/span.h"

namespace mv::logrepo {
namespace {

class ClientAdapter : public ElasticClient {
 public:
  // Owns the client and forwards each call unchanged, which keeps the repository free of the
  // concrete client type.
  explicit ClientAdapter(std::unique_ptr<elastic::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<elastic::KeyValue>> Aggregate(const base::ContextPtr& ctx,
                                                         const std::string& index,
                                                         std::string_view body) override {
    return c_->Aggregate(ctx, index, body);
  }
  base::Status BulkWriteLogEntries(const base::ContextPtr& ctx,
                                   const std::vector<elastic::Log>& logs) override {
    return c_->BulkWriteLogEntries(ctx, logs);
  }
  base::Result<elastic::Page<core::PatternHistory>> PatternsHistory(
      const base::ContextPtr& ctx, const std::string& index, std::string_view body) override {
    return c_->PatternsHistory(ctx, index, body);
  }
  base::Result<elastic::Page<core::PatternSum>> PatternsSum(const base::ContextPtr& ctx,
                                                            const std::string& index,
                                                            std::string_view body) override {
    return c_->PatternsSum(ctx, index, body);
  }
  base::Result<std::vector<elastic::Log>> SearchLog(const base::ContextPtr& ctx,
                                                    const std::string& index,
                                                    std::string_view body) override {
    return c_->SearchLog(ctx, index, body);
  }
  base::Status Stop() override { return c_->Stop(); }
  base::Status WriteLog(const base::ContextPtr& ctx, const elastic::Log& log) override {
    return c_->WriteLog(ctx, log);
  }

 private:
  std::unique_ptr<elastic::Client> c_;
};

// Drops the value and keeps the error, so that Tracked can treat all results alike. WriteLogs
// passes a base::Status through here, which therefore has to match base::Result<T> too.
template <typename T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

// Runs `fn` under the span `name`, tracking the result it returns.
template <typename Fn>
auto Tracked(const base::ContextPtr& ctx, std::string_view name, const std::string* extra, Fn fn)
    -> decltype(fn()) {
  // `fn` runs exactly once whether or not tracing is on; only the status and the span depend on
  // tracing. A null `extra` means that the span gets no additional text.
  const base::SysTime start = base::RealClock().Now();
  auto result = fn();
  if (log::TraceOn()) {
    const base::Status st = StatusOf(result);
    if (extra != nullptr) {
      span::TrackWithError(ctx, name, start, &st, *extra);
    } else {
      span::TrackWithError(ctx, name, start, &st);
    }
  }
  return result;
}

// Rendering the request costs work that only a trace line uses, so it is skipped when tracing is
// off. The pattern queries call this before paging starts, so their span shows the request without
// an after key.
std::string QueryWords(const elastic::SearchRequest& req) {
  return log::TraceOn() ? base::Sprintf("query: %v", req.String()) : std::string();
}

// The division drops the remainder: 1,999,999 ns gives 1 ms.
int64_t Millis(int64_t ns) { return ns / 1'000'000; }

// Pages through a composite aggregation and merges the records by item.
template <typename Rec, typename FetchFn, typename MergeFn>
base::Result<std::vector<Rec>> PageAll(const base::ContextPtr& ctx, elastic::SearchRequest& req,
                                       std::string_view what, FetchFn fetch, MergeFn merge) {
  // Records are first collected in order of arrival and merged only when the last page is in. Any
  // failure on the way returns an error and drops what was collected, so callers never get a
  // partial list.
  std::vector<Rec> list;
  std::optional<elastic::Key> after;
  // Holds all after keys seen so far, not just the latest one, so a longer cycle such as a, b, a
  // is noticed as well.
  std::set<std::string> seen_after;
  int page = 1;
  for (;; ++page) {
    // Pages 1 to 1000 are fetched; the check comes before the fetch, so page 1001 is refused
    // without a request.
    if (page > kMaxPages) {
      return base::Fail(base::Sprintf("paging stopped after %d pages", kMaxPages));
    }
    // The request is changed in place and marshalled again for each page. It must carry a
    // composite aggregation. On the first page `after` is empty, so the store starts at the
    // beginning.
    req.CompositeResult->after = after;
    auto body = req.Reader();
    if (!body)
      return base::Fail(base::Sprintf("unable to marshal search request: %v", body.error()));
    auto res = fetch(*body);
    if (!res) {
      return base::Fail(
          base::Sprintf("failed to get results for %s client err: %v", what, res.error()));
    }
    const size_t got = res->items.size();
    for (Rec& r : res->items) list.push_back(std::move(r));
    // The operation name is built by raising the first letter, so "patternsHistory" is logged as
    // "getPatternsHistory". `what` must not be empty.
    log::TraceC(
        ctx,
        "get%s is executed for %d times and %d records retrieved and current total "
        "records size is %d",
        std::string(1, static_cast<char>(std::toupper(what[0]))) + std::string(what.substr(1)),
        page, got, list.size());
    // Only a missing after key ends the paging; the number of items on the page isn't looked at
    // here.
    if (!res->after) break;
    // A store that hands back a key it gave before would keep the loop going for ever.
    const std::string key_text = elastic::KeyJSON(*res->after);
    // `insert` reports false when the key text is already in the set.
    if (!seen_after.insert(key_text).second) {
      return base::Fail(base::Sprintf("paging stopped: after key %s repeated", key_text));
    }
    after = std::move(res->after);
  }
  std::vector<Rec> merged;
  // Maps an item to its position in `merged`. A position stays valid when the vector grows, where
  // a pointer to the element might not.
  std::unordered_map<std::string, size_t> first;
  for (Rec& r : list) {
    // The size before the push is the index that a new record is about to get. For a known item
    // `emplace` changes nothing and returns the earlier index. Pages holding a, b and then a thus
    // give two records, a merged with the later a, then b, in the order first seen.
    auto [it, inserted] = first.emplace(r.Item, merged.size());
    if (inserted) {
      merged.push_back(std::move(r));
    } else {
      merge(merged[it->second], r);
    }
  }
  log::TraceC(
      ctx, "get%s is executed for %d times and current total records size after grouping is %d",
      std::string(1, static_cast<char>(std::toupper(what[0]))) + std::string(what.substr(1)), page,
      merged.size());
  return merged;
}

}  // namespace

std::unique_ptr<Repo> NewRepo(std::unique_ptr<elastic::Client> client) {
  return std::make_unique<Repo>(std::make_unique<ClientAdapter>(std::move(client)));
}

// The batch is handed to the client in one call; it is neither split nor retried here.
base::Status Repo::WriteLogs(const base::ContextPtr& ctx, const std::vector<elastic::Log>& logs) {
  return Tracked(ctx, "LogRepo.WriteLogs", nullptr,
                 [&] { return cl_->BulkWriteLogEntries(ctx, logs); });
}

base::Status Repo::Stop() { return cl_->Stop(); }

base::Result<std::vector<elastic::Log>> Repo::Get(const base::ContextPtr& ctx,
                                                  const core::LogQuery& q,
                                                  const std::string& index) {
  elastic::SearchRequest req = elastic::NewSearchRequest(q);
  const std::string words = QueryWords(req);
  return Tracked(ctx, "LogRepo.Get", &words, [&]() -> base::Result<std::vector<elastic::Log>> {
    // Marshalling happens inside the tracked function, so its failure is recorded by the span as
    // well.
    auto body = req.Reader();
    if (!body)
      return base::Fail(base::Sprintf("unable to marshal search request: %v", body.error()));
    return cl_->SearchLog(ctx, index, *body);
  });
}

base::Result<std::vector<std::string>> Repo::GetTermAggregation(const base::ContextPtr& ctx,
                                                                const core::LogQuery& q,
                                                                const std::string& index,
                                                                const std::string& field) {
  // `q.Size` is also the number of terms asked for, so a field with more distinct values than that
  // comes back cut short.
  elastic::SearchRequest req = elastic::NewSearchRequest(q, {elastic::WithTermAgg(field, q.Size)});
  const std::string words = QueryWords(req);
  return Tracked(
      ctx, "LogRepo.GetTermAggregation", &words, [&]() -> base::Result<std::vector<std::string>> {
        auto body = req.Reader();
        if (!body) {
          return base::Fail(base::Sprintf("unable to marshal search request: %v", body.error()));
        }
        auto kv = cl_->Aggregate(ctx, index, *body);
        if (!kv) {
          return base::Fail(base::Sprintf("GetTermAggregation client err: %v", kv.error()));
        }
        std::vector<std::string> keys;
        keys.reserve(kv->size());
        // Only the keys are wanted. They are moved out, as `kv` is discarded right after.
        for (elastic::KeyValue& e : *kv) keys.push_back(std::move(e.Key));
        return keys;
      });
}

base::Result<std::vector<elastic::KeyValue>> Repo::GetMaxAggregation(const base::ContextPtr& ctx,
                                                                     const core::LogQuery& q,
                                                                     const std::string& index,
                                                                     const std::string& field,
                                                                     const std::string& max_field) {
  // Groups by `field` and takes the highest `max_field` in each group, with `q.Size` limiting the
  // groups. Values 2, 3 and 4 under the name p1 give p1 with 4.
  elastic::SearchRequest req =
      elastic::NewSearchRequest(q, {elastic::WithMaxAgg(field, max_field, q.Size)});
  const std::string words = QueryWords(req);
  return Tracked(
      ctx, "LogRepo.GetMaxAggregation", &words,
      [&]() -> base::Result<std::vector<elastic::KeyValue>> {
        auto body = req.Reader();
        if (!body) {
          return base::Fail(base::Sprintf("unable to marshal search request: %v", body.error()));
        }
        auto kv = cl_->Aggregate(ctx, index, *body);
        if (!kv) {
          return base::Fail(base::Sprintf("GetMaxAggregation client err: %v", kv.error()));
        }
        return kv;
      });
}

base::Result<std::vector<core::PatternHistory>> Repo::GetPatternsHistory(
    const base::ContextPtr& ctx, const std::string& index, const std::string& window,
    const core::LogQuery& q, const std::vector<std::string>& group_bys) {
  elastic::SearchRequest req =
      elastic::NewSearchRequest(q, {elastic::WithPatternsHistory(group_bys, window, std::nullopt)});
  const std::string words = QueryWords(req);
  return Tracked(
      ctx, "LogRepo.GetPatternsHistory", &words,
      [&]() -> base::Result<std::vector<core::PatternHistory>> {
        auto items = PageAll<core::PatternHistory>(
            ctx, req, "patternsHistory",
            [&](const std::string& body) { return cl_->PatternsHistory(ctx, index, body); },
            [](core::PatternHistory& into, core::PatternHistory& more) {
              // Points of a later page are appended in the order they arrive; FillGaps sorts them
              // afterwards. The other fields keep the values of the first record for that item.
              for (core::Data& d : more.Data) into.Data.push_back(d);
            });
        if (!items) {
          return base::Fail(
              base::Sprintf("failed to retrieve patterns history err: %v", items.error()));
        }
        // The window goes to the store as text and is parsed here only after the pages are in. A
        // window the store takes but this parser doesn't, such as "1d", therefore fails the whole
        // query after the data has been fetched.
        auto interval = base::ParseDuration(window);
        // Logged before the check below, so a window that can't be parsed still leaves a trace
        // line, with interval 0.
        log::TraceC(ctx, "from: %d, to: %d, windows: %s, interval: %d", Millis(q.From),
                    Millis(q.To), window, interval ? interval->count() : 0);
        if (!interval) {
          return base::Fail(base::Sprintf("unable to parse window err: %v", interval.error()));
        }
        // "1m" gives 60,000. Anything shorter than a millisecond becomes 0, and FillGaps then adds
        // no points.
        const int64_t window_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count();
        for (core::PatternHistory& h : *items) {
          h.Data = FillGaps(std::move(h.Data), Millis(q.From), Millis(q.To), window_ms);
        }
        return items;
      });
}

base::Result<std::vector<core::PatternSum>> Repo::GetPatternsSum(
    const base::ContextPtr& ctx, const std::string& index, const core::LogQuery& q,
    const std::vector<std::string>& group_bys) {
  elastic::SearchRequest req =
      elastic::NewSearchRequest(q, {elastic::WithPatternsSum(group_bys, std::nullopt)});
  const std::string words = QueryWords(req);
  return Tracked(
      ctx, "LogRepo.GetPatternsSum", &words, [&]() -> base::Result<std::vector<core::PatternSum>> {
        // An item split over several pages gets its counts added up; the other fields stay as in
        // the first record.
        auto items = PageAll<core::PatternSum>(
            ctx, req, "patternsSum",
            [&](const std::string& body) { return cl_->PatternsSum(ctx, index, body); },
            [](core::PatternSum& into, core::PatternSum& more) { into.Count += more.Count; });
        if (!items) {
          return base::Fail(
              base::Sprintf("failed to retrieve patterns sum err: %v", items.error()));
        }
        return items;
      });
}

std::vector<core::Data> FillGaps(std::vector<core::Data> points, int64_t from_ms, int64_t to_ms,
                                 int64_t window_ms) {
  // Sorting comes before the early returns, so the result is ascending even when nothing is
  // filled. Points with equal timestamps keep their given order.
  std::stable_sort(points.begin(), points.end(), [](const core::Data& a, const core::Data& b) {
    return a.Timestamp < b.Timestamp;
  });
  // Requiring a positive `from_ms` also keeps the rounding below correct, since the remainder of a
  // negative number would round up instead of down.
  if (window_ms <= 0 || from_ms <= 0 || to_ms <= from_ms) return points;
  // Rounds down to a window start: 130 with a window of 100 gives 130 - 30 = 100.
  const int64_t first = from_ms - from_ms % window_ms;
  // Checked before memory is reserved, so a wide range with a tiny window can't ask for a huge
  // vector. A range from 1 to 1,000,000,000 with window 1 has 999,999,999 windows and is left
  // unfilled.
  if ((to_ms - first) / window_ms > kMaxFilledWindows) return points;
  std::vector<core::Data> out;
  // The extra one covers a last, partly used window: from 100 to 401 the division gives 3, yet the
  // starts are 100, 200, 300 and 400.
  out.reserve(points.size() + static_cast<size_t>((to_ms - first) / window_ms) + 1);
  // Moves forward only, across all windows. Points later than the last window start are appended
  // after the loop.
  size_t i = 0;
  for (int64_t w = first; w < to_ms; w += window_ms) {
    bool have = false;
    // Takes over all points up to this window start, but only one lying exactly on it counts as
    // its own. With a point at 120 and window 100, the start at 100 gets a zero, then 120 is
    // copied, and 200 gets a zero too.
    while (i < points.size() && points[i].Timestamp <= w) {
      have = have || points[i].Timestamp == w;
      out.push_back(points[i++]);
    }
    // Added after the earlier points have been copied, which keeps the output ascending.
    if (!have) out.push_back(core::Data{w, 0});
  }
  while (i < points.size()) out.push_back(points[i++]);
  return out;
}

}  // namespace mv::logrepo
