// The object-store (S3 API) client: single-request operations on objects and multi-part uploads,
// signed with SigV4 by libcurl, and the upload manager that picks one or the other by size.
//
// Used by the raw-log archive, the backend's object-store uploader and, through `Send` with its
// own service name, the log-service client, so that there is one signing path in the agent.
// Requests go to the region's endpoint, or to the endpoint that "AWS_ENDPOINT_URL_S3" (else
// "AWS_ENDPOINT_URL") names, path-style. A request that fails in transport or with a 5xx status is
// tried again with back-off, `max_attempts` tries in all; other answers are final, but for one:
// a 400 or 403 answer with the code "ExpiredToken" or "ExpiredTokenException" makes the
// credentials provider fetch anew and the request is sent once more at once (whatever
// `max_attempts` says). Error texts carry the operation, the bucket and key, the status and the
// service's error code and message, never a credential.
//
// Thread-safety: a `Client` and an `Uploader` may be used from many threads at once; connections
// are kept alive between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "pkg/s3ext/credentials.h"

namespace mv::s3ext {

// Where a client sends its requests.
struct Endpoint {
  std::string url;  // scheme, host and port, perhaps a path; no trailing "/"
  // Bucket in the path ("<url>/<bucket>/<key>") rather than in the host name.
  bool path_style = false;
};

// "AWS_ENDPOINT_URL_S3", else "AWS_ENDPOINT_URL" (each path-style; both are passed over when
// "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS" is "true"), else the region's own endpoint.
Endpoint ResolveEndpoint(const std::string& region);

struct Config {
  std::string region;
  // The service name of the signature's scope.
  std::string service = "s3";
  // Signs every request when there is no provider.
  Credentials credentials;
  // Asked for the credentials of each request; none: `credentials` as they are.
  std::shared_ptr<CredentialsProvider> provider;
  // Empty url: `ResolveEndpoint(region)`.
  Endpoint endpoint;
  int max_attempts = 3;
  // The wait before the second try; it doubles for each further one, up to `retry_max_wait`,
  // with a random part so that many clients do not retry in step.
  std::chrono::nanoseconds retry_base_wait = std::chrono::milliseconds(200);
  std::chrono::nanoseconds retry_max_wait = std::chrono::seconds(5);
  // A transfer that moves no byte for this long fails; 0: no limit.
  std::chrono::seconds stall_timeout{0};
  // Times the waits between tries. Default: the real clock.
  base::Clock* clock = nullptr;
};

// A configuration with these settings and every other at its default. Fails when the region is
// not a region name (it becomes part of host names and signatures) or the credentials are empty.
base::Result<Config> NewConfig(const std::string& region, const Credentials& credentials);
// Likewise with credentials from `provider`, which is not asked yet; fails when it is null.
base::Result<Config> NewConfig(const std::string& region,
                               std::shared_ptr<CredentialsProvider> provider);

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// Kind of the errors of answers that are not 2xx; the service's code is in the text.
inline constexpr std::string_view kKindStatus = "s3 status";

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  base::Status PutObject(const std::string& bucket, const std::string& key, std::string_view body);
  base::Result<std::string> GetObject(const std::string& bucket, const std::string& key);
  // The keys under `prefix`, in the service's order (all pages).
  base::Result<std::vector<std::string>> ListObjects(const std::string& bucket,
                                                     const std::string& prefix);
  base::Status DeleteObject(const std::string& bucket, const std::string& key);

  // Gives the upload id.
  base::Result<std::string> CreateMultipartUpload(const std::string& bucket,
                                                  const std::string& key);
  // Gives the part's ETag.
  base::Result<std::string> UploadPart(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int part_number,
                                       std::string_view body);
  base::Status CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                       const std::string& upload_id,
                                       const std::vector<CompletedPart>& parts);
  base::Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id);

  struct MultipartUpload {
    std::string key;
    std::string upload_id;
  };
  // The multi-part uploads of the bucket that were started and neither completed nor aborted.
  base::Result<std::vector<MultipartUpload>> ListMultipartUploads(const std::string& bucket);

  struct Answer {
    long status = 0;
    std::string body;
    std::string etag;
    // The value of the "x-amzn-ErrorType" header, when the service sent one.
    std::string error_type;
    int attempts = 1;
  };
  // One signed exchange, tried as the class comment says. `query` is already encoded.
  base::Result<Answer> Do(std::string_view op, const std::string& method, const std::string& bucket,
                          const std::string& key, const std::string& query, std::string_view body);

  // A signed request to the endpoint for services that are not the object store (JSON APIs).
  struct Call {
    std::string_view op;  // names the request in error texts
    std::string method = "POST";
    std::string path = "/";
    std::vector<std::string> headers;  // "Name: value", signed with the rest
    std::string_view body;
    // Whether a non-2xx answer is worth another try; none: a 5xx answer is.
    std::function<bool(const Answer&)> retry;
    // Ends the waits between tries and a transfer in progress; none: nothing does.
    base::ContextPtr ctx;
  };
  // Gives the last answer whatever its status; fails only when no answer came (transport).
  base::Result<Answer> Send(const Call& call);

 private:
  struct Handles;
  base::Result<Answer> Exchange(std::string_view what, const std::string& url,
                                const std::string& method, const std::vector<std::string>& extra,
                                std::string_view body,
                                const std::function<bool(const Answer&)>& retry,
                                const base::ContextPtr& ctx);
  std::string Url(const std::string& bucket, const std::string& key,
                  const std::string& query) const;

  Config config_;
  std::string sigv4_;
  std::unique_ptr<Handles> handles_;
};

// The smallest part the service takes (all but the last part of an upload).
inline constexpr int64_t kMinPartSize = 5 * 1024 * 1024;

struct UploaderOptions {
  // Bodies larger than this go up in parts of this size; below kMinPartSize, kMinPartSize.
  int64_t part_size = kMinPartSize;
  // A failed multi-part upload leaves its stored parts in the bucket instead of aborting it.
  bool leave_parts_on_error = false;
  // Parts sent at once; each runs on a thread of its own for the length of the upload.
  int concurrency = 1;
};

struct UploadOutput {
  // 0 for a single request, else the number of parts.
  int parts = 0;
};

// Uploads whole bodies: one request up to the part size, a multi-part upload above it.
class Uploader {
 public:
  Uploader(std::shared_ptr<Client> client, UploaderOptions options);

  base::Result<UploadOutput> Upload(const std::string& bucket, const std::string& key,
                                    std::string_view body);

  const UploaderOptions& options() const { return options_; }

 private:
  std::shared_ptr<Client> client_;
  UploaderOptions options_;
};

// The URI encoding of the signing rules: unreserved characters stay, every other byte is
// "%XX"; "/" stays too when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace mv::s3ext
