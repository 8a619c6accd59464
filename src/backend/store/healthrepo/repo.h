// The health repository: stores the agent's component health entries in the search store (one
// by one, through the ingest pipeline "mv_agent_health") and reads them back. Every operation is
// timed by a span ("HealthRepo.*").
//
// The backend pusher holds one around a client whose endpoint names the health index and writes
// every entry through it on its own thread. The repository holds no lock and no state beyond
// its client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/client/elastic/client.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::healthrepo {

// What the repository needs of a search-store client; tests may stand in for it.
class ElasticClient {
 public:
  virtual ~ElasticClient() = default;
  virtual base::Result<std::vector<records::HealthEntry>> SearchHealth(const base::ContextPtr& ctx,
                                                                       const std::string& index,
                                                                       std::string_view body) = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status WriteHealthEntry(const base::ContextPtr& ctx,
                                        const records::HealthEntry& entry) = 0;
};

class Repo {
 public:
  explicit Repo(std::unique_ptr<ElasticClient> cl) : cl_(std::move(cl)) {}

  base::Status WriteHealthEntry(const base::ContextPtr& ctx, const records::HealthEntry& entry);
  base::Result<std::vector<records::HealthEntry>> Get(const base::ContextPtr& ctx,
                                                      const core::HealthQuery& q,
                                                      const std::string& index);
  base::Status Stop();

 private:
  std::unique_ptr<ElasticClient> cl_;
};

// A repository that owns `client`.
std::unique_ptr<Repo> NewRepo(std::unique_ptr<elastic::Client> client);

}  // namespace mv::healthrepo
