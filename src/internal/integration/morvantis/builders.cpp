// The store builders over the real clients.
#include "backend/client/aws/uploader/client.h"
#include "backend/client/elastic/client.h"
#include "backend/client/influx/client.h"
#include "backend/store/healthrepo/repo.h"
#include "backend/store/logrepo/repo.h"
#include "backend/store/metric/repo.h"
#include "base/sprintf.h"
#include "internal/integration/morvantis/pusher.h"
#include "pkg/log/log.h"

namespace mv::morvantis {
namespace {

// Adapts metric::Repo to the MetricRepository interface that the pusher works with. It is the sole
// owner of the wrapped repository and passes every call and status through unchanged.
class MetricRepo final : public MetricRepository {
 public:
  explicit MetricRepo(std::unique_ptr<metric::Repo> repo) : repo_(std::move(repo)) {}
  base::Status Write(const base::ContextPtr& ctx, const std::string& bucket,
                     std::vector<core::DataPoint>& points) override {
    return repo_->Write(ctx, bucket, points);
  }
  base::Status Stop() override { return repo_->Stop(); }

 private:
  std::unique_ptr<metric::Repo> repo_;
};

// Same adapter shape for log documents: WriteLogs hands the whole list on in one call, and Stop
// reaches the wrapped repository, which this object owns.
class LogRepo final : public LogRepository {
 public:
  explicit LogRepo(std::unique_ptr<logrepo::Repo> repo) : repo_(std::move(repo)) {}
  base::Status WriteLogs(const base::ContextPtr& ctx,
                         const std::vector<elastic::Log>& logs) override {
    return repo_->WriteLogs(ctx, logs);
  }
  base::Status Stop() override { return repo_->Stop(); }

 private:
  std::unique_ptr<logrepo::Repo> repo_;
};

// Adapter for health entries. Unlike the other two it takes one entry per call, matching
// SaveHealth, which writes without a queue.
class HealthRepo final : public HealthRepository {
 public:
  explicit HealthRepo(std::unique_ptr<healthrepo::Repo> repo) : repo_(std::move(repo)) {}
  base::Status WriteHealthEntry(const base::ContextPtr& ctx,
                                const records::HealthEntry& entry) override {
    return repo_->WriteHealthEntry(ctx, entry);
  }
  base::Status Stop() override { return repo_->Stop(); }

 private:
  std::unique_ptr<healthrepo::Repo> repo_;
};

// Shared by the log and health builders, which differ in the index they pass. A failed client
// creation comes back as the result's error, so callers must test it before moving the client out.
base::Result<std::unique_ptr<elastic::Client>> ElasticClient(const ElasticEndpoint& e) {
  elastic::Endpoint ep;
  ep.CloudID = e.CloudID;
  ep.Token = e.Token;
  ep.Index = e.Index;
  return elastic::NewClient({elastic::WithEndpoint(std::move(ep))});
}

}  // namespace

// Built once, on the first call, by a function-local static, whose initialisation C++ makes
// thread-safe. The reference stays valid until the program's static objects are destroyed.
const Builders& DefaultBuilders() {
  static const Builders builders = [] {
    Builders b;
    // No bucket is passed here: it goes along with each Write, so the client depends on host,
    // organisation and token alone.
    b.createInfluxRepo =
        [](const InfluxEndpoint& e) -> base::Result<std::shared_ptr<MetricRepository>> {
      influx::Endpoint ep;
      ep.Host = e.Host;
      ep.OrgID = e.OrgID;
      ep.Token = e.Token;
      auto cl = influx::NewClient({influx::WithEndpoint(std::move(ep))});
      if (!cl) return base::Fail(cl.error());
      return std::make_shared<MetricRepo>(metric::NewRepo(std::move(*cl)));
    };
    b.createElasticRepo =
        [](const ElasticEndpoint& e) -> base::Result<std::shared_ptr<LogRepository>> {
      auto cl = ElasticClient(e);
      if (!cl) return base::Fail(cl.error());
      return std::make_shared<LogRepo>(logrepo::NewRepo(std::move(*cl)));
    };
    // Creates a client of its own. The repository takes the client by move, so it cannot be shared
    // with the log repository built from the same cluster settings.
    b.createElasticHealthRepo =
        [](const ElasticEndpoint& e) -> base::Result<std::shared_ptr<HealthRepository>> {
      auto cl = ElasticClient(e);
      if (!cl) return base::Fail(cl.error());
      return std::make_shared<HealthRepo>(healthrepo::NewRepo(std::move(*cl)));
    };
    // Needs no adapter class: the uploader client is itself handed out as the UploadRepository.
    b.createUploadRepo =
        [](const UploadEndpoint& e) -> base::Result<std::shared_ptr<UploadRepository>> {
      uploader::Endpoint ep;
      ep.AccessKeyID = e.AccessKeyID;
      ep.SecretAccessKey = e.SecretAccessKey;
      ep.Region = e.Region;
      auto c = uploader::Client::NewClient({uploader::WithEndpoint(ep)});
      if (!c) return base::Fail(c.error());
      return std::shared_ptr<UploadRepository>(std::move(*c));
    };
    return b;
  }();
  return builders;
}

}  // namespace mv::morvantis
