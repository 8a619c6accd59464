/*
 * Turns batches of accepted observations into `elastic::Log` documents and hands them to a
 * repository that writes them through a search-store client. `SortBatch` builds one document list
 * per batch, the queue's worker passes that list to `Send`, and `StopAfterQueue` stops the
 * repository at the end. The default repository shares a `CloseWatch` with the callbacks of the
 * client's bulk indexer. Its `Stop` raises the closing flag, stops the client and then reads what
 * the callbacks recorded, and that order decides which losses are reported.
 */
#include "internal/integration/elasticsearch/pusher.h"

#include <mutex>
#include <utility>

#include "backend/client/elastic/client.h"
#include "backend/store/logrepo/repo.h"
#include "base/sprintf.h"
#include "internal/integration/stream/pusher.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/walk.h"
#include "internal/runtime/runtime.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/log/log.h"

namespace mv::elasticsearch {
namespace {

// What the final flush of a closing bulk indexer lost. The indexer only reports it through its
// callbacks, which run on its worker; the repository reads it once the client is stopped.
struct CloseWatch {
  // Guards the fields below: the indexer's callbacks use them on its worker while
  // `NewStoreRepository` and `Stop` use them on other threads.
  std::mutex mu;
  const elastic::Client* client = nullptr;  // set once the client exists
  // Raised by `Stop`. Until then the callbacks record nothing here, so errors of earlier periodic
  // flushes do not turn up in the result of the stop.
  bool closing = false;
  std::vector<std::string> flush_errors;
  bool have_final = false;
  // Meaningful only with `have_final`. A running total rather than the count of one flush, so
  // `Stop` subtracts an earlier snapshot from it.
  elastic::BulkIndexerStats final_stats;
};

// The client itself was handed to `repo_`; `client_` is a borrowed pointer to it that this class
// never deletes.
class StoreRepository final : public Repository {
 public:
  StoreRepository(std::unique_ptr<logrepo::Repo> repo, const elastic::Client* client,
                  std::shared_ptr<CloseWatch> watch)
      : repo_(std::move(repo)), client_(client), watch_(std::move(watch)) {}

  base::Status WriteLogs(const base::ContextPtr& ctx,
                         const std::vector<elastic::Log>& logs) override {
    return repo_->WriteLogs(ctx, logs);
  }

  // Losses are reported once: a second call returns Ok straight away. `stopped_` is a plain bool,
  // so calls must not overlap.
  base::Status Stop() override {
    if (stopped_) return base::Ok();
    stopped_ = true;
    elastic::BulkIndexerStats before;
    // Taken before the flag is raised and the client stopped, so that documents refused earlier
    // drop out of the difference below. With 3 failed before and 5 after, 2 are reported.
    if (const elastic::BulkIndexer* bulk = client_->bulk_indexer()) before = bulk->Stats();
    {
      // Released again before `repo_->Stop()`. That call waits for the indexer's worker, whose
      // callbacks take this same mutex, so holding it across the stop would deadlock.
      std::lock_guard lock(watch_->mu);
      watch_->closing = true;
    }
    base::MultiError errs;
    errs.Append(repo_->Stop());
    std::lock_guard lock(watch_->mu);
    for (const std::string& e : watch_->flush_errors) {
      errs.Append(base::Error(base::Sprintf("bulk indexer flushing err: %v", e)));
    }
    // Without a flush end seen after closing there is nothing to compare with. The comparison also
    // keeps the subtraction from going below zero.
    if (watch_->have_final && watch_->final_stats.failed > before.failed) {
      errs.Append(
          base::Error(base::Sprintf("the search store refused %d documents of the final flush",
                                    watch_->final_stats.failed - before.failed)));
    }
    return errs.ErrorOrNil();
  }

 private:
  std::unique_ptr<logrepo::Repo> repo_;
  const elastic::Client* client_;
  std::shared_ptr<CloseWatch> watch_;
  bool stopped_ = false;
};

// Only credentials that are set are handed over for masking; the addresses keep their order.
std::vector<std::string> RedactedAddresses(const elastic::Endpoint& ep) {
  std::vector<std::string> secrets;
  if (!ep.Password.empty()) secrets.push_back(ep.Password);
  if (!ep.Token.empty()) secrets.push_back(ep.Token);
  std::vector<std::string> out;
  out.reserve(ep.Addresses.size());
  for (const std::string& a : ep.Addresses) out.push_back(cleanhttp::RedactURL(a, secrets));
  return out;
}

}  // namespace

// The callbacks must be in the indexer's configuration when the client is made, yet they need the
// client. The watch therefore goes in first and gets its client pointer afterwards, which is why
// `on_flush_end` tests it for null.
base::Result<std::unique_ptr<Repository>> NewStoreRepository(
    const elastic::Endpoint& endpoint, std::function<void(elastic::BulkIndexerConfig&)> tune) {
  auto watch = std::make_shared<CloseWatch>();
  auto watching = [watch, tune = std::move(tune)](elastic::BulkIndexerConfig& cfg) {
    // Runs first, so callbacks set by `tune` are picked up as `prev` and still called. Run later,
    // it could replace the wrappers and the watch would see nothing.
    if (tune) tune(cfg);
    cfg.on_error = [watch, prev = std::move(cfg.on_error)](const base::Error& err) {
      // Called before the lock is taken, so a caller's callback never runs under the watch's
      // mutex.
      if (prev) prev(err);
      std::lock_guard lock(watch->mu);
      if (watch->closing) watch->flush_errors.push_back(err.message());
    };
    cfg.on_flush_end = [watch, prev = std::move(cfg.on_flush_end)] {
      if (prev) prev();
      std::lock_guard lock(watch->mu);
      // The client is stopping on another thread, which waits for this worker; its indexer
      // is still in place.
      if (!watch->closing || watch->client == nullptr) return;
      if (const elastic::BulkIndexer* bulk = watch->client->bulk_indexer()) {
        watch->final_stats = bulk->Stats();
        watch->have_final = true;
      }
    };
  };
  auto client =
      elastic::NewClient({elastic::WithEndpoint(endpoint), elastic::WithBulkTuning(watching)});
  if (!client) return base::Fail(client.error());
  // Taken while `client` still holds the object; it is moved into the repository below.
  const elastic::Client* raw = client->get();
  {
    std::lock_guard lock(watch->mu);
    watch->client = raw;
  }
  return std::unique_ptr<Repository>(
      new StoreRepository(logrepo::NewRepo(std::move(*client)), raw, std::move(watch)));
}

Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string tag,
               elastic::Endpoint endpoint, std::unique_ptr<Repository> repo, TextSource config_id,
               stream::Seams seams)
    : stream::AsyncPusher<Documents>(
          key,
          stream::AsyncSettings{
              .name = kName,
              .features = features,
              .workers = kWorkers,
              .stopping_line = "",
              .failed_stop_line = "%s stopped but repo stop has failure: %v",
              .seams = std::move(seams),
          }),
      tag_(std::move(tag)),
      endpoint_(std::move(endpoint)),
      config_id_(std::move(config_id)),
      repo_(std::move(repo)) {}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Documents>& items) {
  // Read once per batch, as is the host name, so the documents of one batch agree even if the
  // source changes its answer later.
  const std::string conf_id = config_id_ ? config_id_() : std::string();
  const std::string host = HostName();
  Documents docs;
  docs.reserve(stream::CountObservations(batch));
  stream::WalkRules rules;
  // With this rule an integer-only observation gives no document: of a float 0 and an integer 5,
  // only the 0 is written.
  rules.numbers_only_from_float = true;
  stream::Walk(
      batch, features_,
      [&](const stream::Accepted& a) {
        elastic::Log& d = docs.emplace_back();
        d.Timestamp = a.obs->UnixMilliTimestamp();
        d.ConfID = conf_id;
        d.Tag = tag_;
        d.Host = host;
        d.SourceType = a.attrs->SourceType;
        d.SourceName = a.attrs->SourceName;
        d.Name = a.attrs->Name;
        // A number document ends here, with `Type` and `Message` left unset; a text document sets
        // both and leaves `Value` alone.
        if (a.kind == stream::ValueKind::kNumber) {
          d.Value = a.number;
          return;
        }
        d.Type = a.attrs->LogType;
        if (a.attrs->LogType == records::kDataSetMVAC) {
          // A missing capture id does not drop the document; it goes out without `MvacID`.
          auto it = a.obs->Tags.find(std::string(records::kTagCaptureID));
          if (it != a.obs->Tags.end()) {
            d.MvacID = it->second;
          } else {
            log::Trace("mvacID not found in tags even it is MVACLogType");
          }
        }
        // The text as it came: the pattern count of a pattern observation is not appended.
        d.Message = std::string(a.text);
      },
      rules);
  // Also an empty list: one item per batch.
  items.push_back(std::move(docs));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Documents& docs) {
  // An empty list counts as a success without a call to the repository.
  if (docs.empty()) return base::Ok();
  return repo_->WriteLogs(ctx, docs);
}

base::Status Pusher::StopAfterQueue() { return repo_ != nullptr ? repo_->Stop() : base::Ok(); }

base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::string& tag,
                                                const elastic::Endpoint& endpoint,
                                                Settings settings) {
  if (endpoint.Index.empty()) {
    return base::Fail("no index is given to write the documents to");
  }
  // Copied out for the tuning lambda, as `settings.seams` is moved away further down.
  health::Registry* const registry = settings.seams.health;
  // Only the default repository is given the registry here. A factory of the caller's has to set
  // `cfg.health` itself.
  auto repo = settings.repository_factory
                  ? settings.repository_factory(endpoint)
                  : NewStoreRepository(endpoint, [registry](elastic::BulkIndexerConfig& cfg) {
                      cfg.health = registry;
                    });
  if (!repo) return base::Fail(repo.error());
  std::shared_ptr<Pusher> p =
      stream::MakePusher<Pusher>(features, tag, endpoint, std::move(*repo),
                                 std::move(settings.config_id), std::move(settings.seams));
  log::Debug("Elastic pusher is created with addresses: %v, index: %s", RedactedAddresses(endpoint),
             endpoint.Index);
  return p;
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::ElasticStream& entry) {
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  elastic::Endpoint ep;
  ep.CloudID = entry.CloudID;
  ep.Addresses = entry.Addresses;
  ep.Token = entry.Token;
  ep.Username = entry.Username;
  ep.Password = entry.Password;
  ep.Index = entry.Index;
  Settings settings;
  // Keeps the instance through its pointer and reads the id anew on each call, so a changed id
  // reaches later batches. The tag below is copied once.
  settings.config_id = [instance] { return instance->settings.ConfigID; };
  settings.seams = stream::InstanceSeams(instance);
  auto p = NewPusher(features, instance->settings.Tag, ep, std::move(settings));
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

}  // namespace mv::elasticsearch
