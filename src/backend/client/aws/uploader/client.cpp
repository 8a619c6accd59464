#include "backend/client/aws/uploader/client.h"

#include "base/sprintf.h"
#include "pkg/compressext/gzip.h"
#include "pkg/log/log.h"
#include "pkg/s3ext/chain.h"
#include "pkg/s3ext/client.h"
#include "pkg/span/span.h"

namespace mv::uploader {
namespace {

// The chain's credentials expire when they come from the container endpoint or the instance
// role: they are fetched at the first upload and again before they run out.
std::shared_ptr<s3ext::CredentialsProvider> ChainProvider() {
  return std::make_shared<s3ext::RefreshingProvider>([]() -> base::Result<s3ext::Credentials> {
    auto c = s3ext::DefaultChainCredentials();
    if (!c) return base::Fail(base::Sprintf("aws default credential chain error: %v", c.error()));
    return c;
  });
}

base::Result<s3ext::Credentials> GetCredentials(const Endpoint& e) {
  if (!e.CredentialFilePath.empty()) {
    auto c = s3ext::SharedFileCredentials(e.CredentialFilePath, "default");
    if (!c) {
      return base::Fail(base::Sprintf("aws shared credential from file %s error: %v",
                                      e.CredentialFilePath, c.error()));
    }
    return c;
  }
  if (!e.AccessKeyID.empty() || !e.SecretAccessKey.empty()) {
    auto c = s3ext::StaticCredentials(e.AccessKeyID, e.SecretAccessKey);
    if (!c) return base::Fail(base::Sprintf("aws static credential error: %v", c.error()));
    return c;
  }
  auto c = s3ext::EnvironmentCredentials();
  if (!c) return base::Fail(base::Sprintf("aws environment credential error: %v", c.error()));
  return c;
}

}  // namespace

std::string Endpoint::String() const {
  return base::Sprintf(
      "{AccessKeyID:%s SecretAccessKey:%s CredentialFilePath:%s UseSharedCredentials:%v Region:%s}",
      AccessKeyID, SecretAccessKey.empty() ? "" : "<hidden>", CredentialFilePath,
      UseSharedCredentials, Region);
}

Option WithEndpoint(const Endpoint& endpoint) {
  return [endpoint](Client& c) {
    c.endpoint_ = endpoint;
    c.has_endpoint_ = true;
  };
}

base::Result<std::unique_ptr<Client>> Client::NewClient(const std::vector<Option>& options) {
  std::unique_ptr<Client> c(new Client());
  for (const Option& o : options) o(*c);
  if (!c->has_endpoint_) {
    c->endpoint_ = Endpoint();
    c->endpoint_.Region = "us-west-2";
  }
  base::Result<s3ext::Config> config = base::Fail(std::string());
  if (c->endpoint_.UseSharedCredentials) {
    auto provider = ChainProvider();
    // Tried at once so that a host without credentials says so at the start; the client starts
    // anyway and each upload tries again (with back-off) until the chain gives them.
    if (auto first = provider->Retrieve(); !first) {
      log::Warn("The object-store uploader has no credentials yet, uploads fail until it has: %v",
                first.error());
    }
    config = s3ext::NewConfig(c->endpoint_.Region, std::move(provider));
  } else {
    auto creds = GetCredentials(c->endpoint_);
    if (!creds) return base::Fail(creds.error());
    config = s3ext::NewConfig(c->endpoint_.Region, *creds);
  }
  if (!config) return base::Fail(config.error());
  config->max_attempts = 1;  // the caller decides what to do with a buffer that failed
  config->stall_timeout = kStallTimeout;
  s3ext::UploaderOptions up;
  up.part_size = kPartSize;
  up.concurrency = kPartsInFlight;
  up.leave_parts_on_error = false;
  c->uploader_ =
      std::make_shared<s3ext::Uploader>(std::make_shared<s3ext::Client>(std::move(*config)), up);
  return c;
}

Client::~Client() = default;

base::Status Client::Upload(const base::ContextPtr& ctx, const Input& in) {
  const base::SysTime start = base::RealClock().Now();
  base::Status st = base::Ok();
  std::shared_ptr<s3ext::Uploader> up;
  {
    std::lock_guard lock(mu_);
    up = uploader_;
  }
  if (!up) {
    st = base::Fail(std::string("the object-store uploader is stopped"));
  } else {
    static const std::string kEmpty;
    const std::string& data = in.Data ? *in.Data : kEmpty;
    compressext::Gzipped gz;
    std::string_view body = data;
    if (in.Compressed) {
      gz = compressext::MakeGzip(data);
      st = gz.status;
      body = gz.bytes;
    }
    // Not bound to the caller's context: an upload that began runs to its end.
    if (st) {
      if (auto out = up->Upload(in.Bucket, in.Key, body); !out) st = base::Fail(out.error());
    }
  }
  span::TrackWithError(ctx, "uploader.Upload", start, &st);
  return st;
}

base::Status Client::Stop() {
  std::lock_guard lock(mu_);
  uploader_.reset();
  return base::Ok();
}

}  // namespace mv::uploader
