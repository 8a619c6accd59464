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

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/client/elastic/api.h"
#include "backend/client/elastic/bulk_indexer.h"
#include "backend/client/elastic/log_doc.h"
#include "base/error.h"
#include "base/task/context.h"
#include "config/outputs.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/streamer.h"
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

// The factory every pusher built afterwards uses; default `NewStoreRepository`.
stream::Hook<RepositoryFactory>& RepositoryFactoryHook();
// Where documents take their configuration id (default: the runtime context's) and host name.
stream::Hook<TextSource>& ConfigIDHook();
stream::Hook<TextSource>& HostNameHook();

// A log repository over a new search-store client for `endpoint`. `tune` adjusts the bulk
// indexer's settings (tests shorten its interval or give it a fake clock). The repository's
// `Stop` sends what the indexer holds and returns what of that final flush was lost: flushes
// given up and documents the store refused one by one.
base::Result<std::unique_ptr<Repository>> NewStoreRepository(
    const elastic::Endpoint& endpoint, std::function<void(elastic::BulkIndexerConfig&)> tune = {});

// The data of one work item: the documents of one batch, in batch order.
using Documents = std::vector<elastic::Log>;

class Pusher final : public types::StoppablePusher {
 public:
  // Use `NewPusher`.
  Pusher(const types::Features& features, std::string tag, elastic::Endpoint endpoint,
         std::unique_ptr<Repository> repo, std::vector<integration::StreamerOption> queue_options);
  ~Pusher() override;

  // One item per batch; refused once stopped.
  base::Status BatchPush(const types::Observations& batch) override;
  types::Features Features() const override { return features_; }
  std::string Name() const override { return kName; }
  // Stops the queue (the item in progress finishes, queued ones are dropped), then the
  // repository; returns both errors gathered. Later calls return nil.
  base::Status Stop() override;

  const integration::Streamer& Queue() const { return *queue_; }
  const elastic::Endpoint& endpoint() const { return endpoint_; }

 private:
  base::Status Submit(const base::ContextPtr& ctx, std::any& data);

  const types::Features features_;
  const std::string tag_;
  const elastic::Endpoint endpoint_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<integration::Streamer> queue_;
  std::atomic<bool> running_{false};
};

// The started pusher, or the error of its repository. An endpoint without an index is refused:
// its client would have no bulk indexer to write through.
base::Result<std::shared_ptr<Pusher>> NewPusher(
    const types::Features& features, const std::string& tag, const elastic::Endpoint& endpoint,
    std::vector<integration::StreamerOption> queue_options = {});

// The pusher of one "elastic" stream: "cloud_id", "address", "token", "user", "password" and
// "index". Fits the adaptor's constructor table (which words its error).
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const types::Features& features, const std::string& tag,
    const config::StreamDestination& entry);

}  // namespace mv::elasticsearch
