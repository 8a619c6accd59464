// The Elasticsearch pusher: accepted log lines and metric values of every batch become log
// documents (`elastic::Log`) in the index of an outside search store, written in bulk through a
// log repository over a search-store client of its own.
//
// Built by the configuration adaptor for every "elastic" stream (`FromStream`) and fed by the
// workflows' pusher fan-outs. Every batch queues exactly one work item (an empty one too, whose
// worker writes nothing) on a queue of 1000 items served by one worker, so documents reach the
// repository in batch order. The repository queues them on the client's bulk indexer and returns
// at once; the indexer's failures count in its health report ("elastic_bulk_indexer/<index>"),
// and `Stop` returns those of the final flush that sends what the indexer still holds.
//
// The repository, the configuration id and the host name are read through replaceable hooks
// (tests swap them). The display name is fixed; addresses in log lines are shown with their
// credentials masked, and the token and password never appear.
//
// Thread-safety: `BatchPush` and `Stop` from any thread; `BatchPush` may run on several threads
// at once for a pusher shared by workflows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/client/elastic/api.h"
#include "backend/client/elastic/bulk_indexer.h"
#include "backend/client/elastic/log_doc.h"
#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::elasticsearch {

inline constexpr const char* kName = "Elastic-Pusher";
inline constexpr int kWorkers = 1;

// Where the pusher writes its documents; the log repository meets it through
// `NewStoreRepository`. Called from the pusher's one worker, and `Stop` once at the end.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Status WriteLogs(const base::ContextPtr& ctx,
                                 const std::vector<elastic::Log>& logs) = 0;
  virtual base::Status Stop() = 0;
};

using RepositoryFactory =
    std::function<base::Result<std::unique_ptr<Repository>>(const elastic::Endpoint& endpoint)>;
using TextSource = std::function<std::string()>;

// What tests replace in a pusher; a member left empty keeps the default.
struct Settings {
  // Builds the repository; default `NewStoreRepository`.
  RepositoryFactory repository_factory;
  // Where documents take their configuration id; default none (empty). `FromStream` gives the
  // agent instance's.
  TextSource config_id;
  // The host name of the documents (`host_name`), the work queue's clock, and where the queue and
  // the default repository's bulk indexer report their health (`health`).
  stream::Seams seams;
};

// A log repository over a new search-store client for `endpoint`. `tune` adjusts the bulk
// indexer's settings (tests shorten its interval or give it a fake clock). The repository's
// `Stop` sends what the indexer holds and returns what of that final flush was lost: flushes
// given up and documents the store refused one by one.
base::Result<std::unique_ptr<Repository>> NewStoreRepository(
    const elastic::Endpoint& endpoint, std::function<void(elastic::BulkIndexerConfig&)> tune = {});

// The data of one work item: the documents of one batch, in batch order.
using Documents = std::vector<elastic::Log>;

// One item per batch. Its stop writes no stopping line, then stops the repository after the queue
// and returns both errors gathered.
class Pusher final : public stream::AsyncPusher<Documents> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string tag,
         elastic::Endpoint endpoint, std::unique_ptr<Repository> repo, TextSource config_id,
         stream::Seams seams);

  const elastic::Endpoint& endpoint() const { return endpoint_; }

 private:
  base::Status SortBatch(const records::Observations& batch,
                         std::vector<Documents>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Documents& docs) override;
  base::Status StopAfterQueue() override;

  const std::string tag_;
  const elastic::Endpoint endpoint_;
  const TextSource config_id_;
  std::unique_ptr<Repository> repo_;
};

// The started pusher, or the error of its repository. An endpoint without an index is refused:
// its client would have no bulk indexer to write through.
base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::string& tag,
                                                const elastic::Endpoint& endpoint,
                                                Settings settings = {});

// The pusher of one "elastic" stream: "cloud_id", "address", "token", "user", "password" and
// "index". Fits the adaptor's constructor table (which words its error).
// The documents carry the tag and configuration id of the agent instance of `env`; the work queue
// and the bulk indexer report their health to that instance's registry.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::ElasticStream& entry);

}  // namespace mv::elasticsearch
