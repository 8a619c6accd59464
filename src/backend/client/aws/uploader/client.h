// The object-store uploader: puts one byte buffer as one object into an S3 bucket, gzipping it
// first when asked, through the object-store client's upload manager.
//
// The backend pusher builds one from the archive store the backend names and uploads every
// raw-log archive through it. Content up to 17 MiB goes up in one request, larger content in
// parts of 17 MiB with 5 in flight; no request is retried (but for one refused for expired
// credentials, sent once more with fresh ones), a multi-part upload that fails is aborted, and a
// transfer that moves no byte for 60 s fails.
//
// Thread-safety: `Upload` may run on several threads at once. `Stop` ends the client for good; an
// upload after it fails, and one in progress when it comes runs to its end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/client/aws/uploader/input.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::s3ext {
class Uploader;
}

namespace mv::uploader {

// The settings that reach one account.
struct Endpoint {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // a secret: never logged nor shown
  // A shared credentials file (profile "default"); wins over the key pair.
  std::string CredentialFilePath;
  // Take credentials from the default credential chain instead of the fields above.
  bool UseSharedCredentials = false;
  std::string Region;

  // What a log line may show of it: no secret.
  std::string String() const;
};

inline constexpr int64_t kPartSize = 17825792;
inline constexpr int kPartsInFlight = 5;
inline constexpr std::chrono::seconds kStallTimeout{60};

class Client;
using Option = std::function<void(Client&)>;
Option WithEndpoint(const Endpoint& endpoint);

class Client : public Uploader {
 public:
  // Fetches the credentials at once: "aws shared credential from file %s error: %v",
  // "aws static credential error: %v", "aws environment credential error: %v". Credentials of
  // the default chain (`UseSharedCredentials`) are asked for at once too, but a chain without
  // them does not fail the client: its uploads fail with "aws default credential chain error: %v"
  // and ask the chain again, with back-off, until it has them; they are fetched anew before they
  // expire and after the store refused them as expired.
  static base::Result<std::unique_ptr<Client>> NewClient(const std::vector<Option>& options = {});
  ~Client() override;

  base::Status Upload(const base::ContextPtr& ctx, const Input& in) override;
  base::Status Stop() override;

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  friend Option WithEndpoint(const Endpoint& endpoint);
  Client() = default;

  Endpoint endpoint_;
  bool has_endpoint_ = false;
  std::mutex mu_;
  std::shared_ptr<s3ext::Uploader> uploader_;  // none after Stop
};

}  // namespace mv::uploader
