// The log repository: where the pushers store log documents in the search store, and where log
// documents are queried and aggregated. Every operation is timed by a span ("LogRepo.*"); the
// pattern operations page through composite aggregations and merge the pages by item.
//
// The backend pusher and the Elasticsearch pusher hold one each and call `WriteLogs` and `Stop`.
// Operations run on the caller's thread; the repository holds no lock and no state beyond its
// client, so it may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/client/elastic/client.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::logrepo {

// What the repository needs of a search-store client; `elastic::Client` meets it through
// `NewRepo`, tests may stand in for it.
class ElasticClient {
 public:
  virtual ~ElasticClient() = default;
  virtual base::Result<std::vector<elastic::KeyValue>> Aggregate(const base::ContextPtr& ctx,
                                                                 const std::string& index,
                                                                 std::string_view body) = 0;
  virtual base::Status BulkWriteLogEntries(const base::ContextPtr& ctx,
                                           const std::vector<elastic::Log>& logs) = 0;
  virtual base::Result<elastic::Page<core::PatternHistory>> PatternsHistory(
      const base::ContextPtr& ctx, const std::string& index, std::string_view body) = 0;
  virtual base::Result<elastic::Page<core::PatternSum>> PatternsSum(const base::ContextPtr& ctx,
                                                                    const std::string& index,
                                                                    std::string_view body) = 0;
  virtual base::Result<std::vector<elastic::Log>> SearchLog(const base::ContextPtr& ctx,
                                                            const std::string& index,
                                                            std::string_view body) = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status WriteLog(const base::ContextPtr& ctx, const elastic::Log& log) = 0;
};

// Composite paging gives up after this many pages.
inline constexpr int kMaxPages = 1000;
// Gap filling adds no points when the range spans more windows than this.
inline constexpr int64_t kMaxFilledWindows = 100000;

class Repo {
 public:
  explicit Repo(std::unique_ptr<ElasticClient> cl) : cl_(std::move(cl)) {}

  base::Status WriteLogs(const base::ContextPtr& ctx, const std::vector<elastic::Log>& logs);
  base::Status Stop();
  base::Result<std::vector<elastic::Log>> Get(const base::ContextPtr& ctx, const core::LogQuery& q,
                                              const std::string& index);
  base::Result<std::vector<std::string>> GetTermAggregation(const base::ContextPtr& ctx,
                                                            const core::LogQuery& q,
                                                            const std::string& index,
                                                            const std::string& field);
  base::Result<std::vector<elastic::KeyValue>> GetMaxAggregation(const base::ContextPtr& ctx,
                                                                 const core::LogQuery& q,
                                                                 const std::string& index,
                                                                 const std::string& field,
                                                                 const std::string& max_field);
  base::Result<std::vector<core::PatternHistory>> GetPatternsHistory(
      const base::ContextPtr& ctx, const std::string& index, const std::string& window,
      const core::LogQuery& q, const std::vector<std::string>& group_bys);
  base::Result<std::vector<core::PatternSum>> GetPatternsSum(
      const base::ContextPtr& ctx, const std::string& index, const core::LogQuery& q,
      const std::vector<std::string>& group_bys);

 private:
  std::unique_ptr<ElasticClient> cl_;
};

// A repository that owns `client`.
std::unique_ptr<Repo> NewRepo(std::unique_ptr<elastic::Client> client);

// The series of one item with a zero count on every window start between `from_ms` and `to_ms`
// that has no point of its own. Window starts are where the store's histogram puts them:
// multiples of the window counted from the epoch, from the one holding `from_ms` up to the last
// one before `to_ms`. Every given point stays; the result is in ascending time. A window of zero
// or less, a range that is empty or unset, or one of more than `kMaxFilledWindows` windows
// leaves the points as they are.
std::vector<core::Data> FillGaps(std::vector<core::Data> points, int64_t from_ms, int64_t to_ms,
                                 int64_t window_ms);

}  // namespace mv::logrepo
