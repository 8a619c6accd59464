// The store builders over the real clients.
#include "base/sprintf.h"
#include "internal/integration/morvantis/pusher.h"
#include "pkg/log/log.h"

namespace mv::morvantis {

const Builders& DefaultBuilders() {
  static const Builders builders = [] {
    Builders b;
    b.createInfluxRepo =
        [](const InfluxEndpoint&) -> base::Result<std::shared_ptr<MetricRepository>> {
      return base::Fail("the time-series store client is not part of this build");
    };
    b.createElasticRepo =
        [](const ElasticEndpoint&) -> base::Result<std::shared_ptr<LogRepository>> {
      return base::Fail("the search store client is not part of this build");
    };
    b.createElasticHealthRepo =
        [](const ElasticEndpoint&) -> base::Result<std::shared_ptr<HealthRepository>> {
      return base::Fail("the search store client is not part of this build");
    };
    b.createUploadRepo =
        [](const UploadEndpoint&) -> base::Result<std::shared_ptr<UploadRepository>> {
      log::Warn("This version of the agent uploads no archives to the backend");
      return std::shared_ptr<UploadRepository>();
    };
    return b;
  }();
  return builders;
}

}  // namespace mv::morvantis
