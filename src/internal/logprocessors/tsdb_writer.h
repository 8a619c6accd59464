// The time-series writer: the last step of an aggregate rule's log pipe. It turns each log that
// carries one metric sample in its fields ("_name", "_time", "_value", "source", "sourceType",
// and optionally "logType" and "statType") into a point of the rule's own time-series store,
// where the rule's aggregator reads it back.
//
// "_time" is whole seconds since 1970; a value above 10^15 is taken as nanoseconds, the unit in
// which other agents send their observations through the collector port (no time in seconds
// reaches that size before the year 30 million); seconds after the year 2262, which no clock of
// nanoseconds holds, are dropped. Source reductions given as
// "<source type>.<strategy>" ("docker.per_image", "k8s.per_pod_per_ns", "k8s.per_pod") count
// the samples of several containers or pods under one source name.
//
// The writer owns the store: `Stop` closes it. Thread-safety: `Process` runs on the pipe's task;
// the reducer table is fixed at construction; the store is safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/context.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/mvtsdb/mvtsdb.h"

namespace mv::logprocessors {

// Above this a "_time" value is read as nanoseconds instead of seconds.
inline constexpr int64_t kNanosecondTimeAbove = 1000000000000000;

class MVTSDBWriter final : public ptypes::LogProcessor {
 public:
  using Reducer = std::function<std::string(const std::string&)>;

  // Named "<name>-mvtsdb-writer". Reductions not of the form "<type>.<strategy>" are warned about
  // and ignored.
  MVTSDBWriter(const std::string& name, std::shared_ptr<mvtsdb::DB> db, std::string bucket,
               const std::vector<std::string>& source_reductions);
  ~MVTSDBWriter() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  // Closes the store; final.
  base::Status Stop() override;

  // The source name as the reducer registered for `source_type` (in lower case) makes it.
  std::string ApplySrcReduction(const std::string& source, const std::string& source_type) const;

 private:
  const std::string name_;
  const std::shared_ptr<mvtsdb::DB> db_;
  const std::string bucket_;
  std::map<std::string, Reducer> src_reducer_by_type_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_ctx_;
  RunningFlag running_;
  std::mutex life_mu_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<MVTSDBWriter> NewMVTSDBWriter(const std::string& name,
                                              std::shared_ptr<mvtsdb::DB> db, std::string bucket,
                                              const std::vector<std::string>& source_reductions);

}  // namespace mv::logprocessors
