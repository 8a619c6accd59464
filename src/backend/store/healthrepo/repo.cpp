/*
 * Writes and searches health entries through a narrow client interface and times both operations
 * with a span. NewRepo wraps the concrete client in an adapter, so the repository itself sees just
 * the interface. Client errors are recorded in the span and then returned unchanged; stopping is
 * passed straight on without a span.
 */
#include "backend/store/healthrepo/repo.h"

#include "base/sprintf.h"
#include "pkg/span/span.h"

namespace mv::healthrepo {
namespace {

class ClientAdapter : public ElasticClient {
 public:
  // Takes over the client, which then lives exactly as long as the adapter and so as long as the
  // repository holding it.
  explicit ClientAdapter(std::unique_ptr<elastic::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<records::HealthEntry>> SearchHealth(const base::ContextPtr& ctx,
                                                               const std::string& index,
                                                               std::string_view body) override {
    return c_->SearchHealth(ctx, index, body);
  }
  base::Status Stop() override { return c_->Stop(); }
  base::Status WriteHealthEntry(const base::ContextPtr& ctx,
                                const records::HealthEntry& entry) override {
    return c_->WriteHealthEntry(ctx, entry);
  }

 private:
  std::unique_ptr<elastic::Client> c_;
};

}  // namespace

std::unique_ptr<Repo> NewRepo(std::unique_ptr<elastic::Client> client) {
  return std::make_unique<Repo>(std::make_unique<ClientAdapter>(std::move(client)));
}

base::Status Repo::WriteHealthEntry(const base::ContextPtr& ctx,
                                    const records::HealthEntry& entry) {
  // Taken before the call so that the span covers the whole round trip.
  const base::SysTime start = base::RealClock().Now();
  base::Status st = cl_->WriteHealthEntry(ctx, entry);
  span::TrackWithError(ctx, "HealthRepo.WriteHealthEntry", start, &st);
  return st;
}

base::Result<std::vector<records::HealthEntry>> Repo::Get(const base::ContextPtr& ctx,
                                                          const core::HealthQuery& q,
                                                          const std::string& index) {
  const base::SysTime start = base::RealClock().Now();
  const elastic::SearchRequest req = elastic::NewHealthSearchRequest(q);
  // Both branches fill this one result, so a request that can't be marshalled is tracked just like
  // a failed search.
  base::Result<std::vector<records::HealthEntry>> out;
  auto body = req.Reader();
  if (!body) {
    out = base::Fail(base::Sprintf("unable to marshal search request: %v", body.error()));
  } else {
    // The client gets a view of the body, so `body` has to stay alive until the call returns.
    out = cl_->SearchHealth(ctx, index, *body);
  }
  // The span wants a status, so the error is copied out of the result, which stays intact for the
  // caller.
  const base::Status st = out ? base::Ok() : base::Status(base::Fail(out.error()));
  span::TrackWithError(ctx, "HealthRepo.Get", start, &st);
  return out;
}

base::Status Repo::Stop() { return cl_->Stop(); }

}  // namespace mv::healthrepo
