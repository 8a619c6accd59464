// The default credential chain of the AWS clients: the first of these sources that has
// credentials gives them.
//   1. the environment ("AWS_ACCESS_KEY_ID"/"AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY"/
//      "AWS_SECRET_KEY", "AWS_SESSION_TOKEN");
//   2. the shared credentials file ("AWS_SHARED_CREDENTIALS_FILE", else "~/.aws/credentials"),
//      profile "AWS_PROFILE", else "default";
//   3. the container credentials endpoint ("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI" on the
//      container agent's address, else "AWS_CONTAINER_CREDENTIALS_FULL_URI", with the
//      "Authorization" value of "AWS_CONTAINER_AUTHORIZATION_TOKEN" or of the file that
//      "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE" names);
//   4. the instance metadata service (session token first, then the role's credentials), unless
//      "AWS_EC2_METADATA_DISABLED" is "true".
// The network sources use short time-outs, so that a host without them gives up quickly.
//
// The credentials of the network sources expire (their answer's "Expiration"); the clients hold
// them through `DefaultChainProvider`, which walks the chain again before that time and after the
// service refused them as expired.
//
// Used by the log-service client and by the object-store uploader when it is told to use the
// shared chain. Stateless and thread-safe; nothing it logs or returns holds a secret.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "pkg/s3ext/credentials.h"

namespace mv::s3ext {

inline constexpr std::string_view kContainerSource = "ContainerCredentials";
inline constexpr std::string_view kInstanceSource = "InstanceMetadataCredentials";

struct ChainOptions {
  // The container agent's address for a relative URI.
  std::string container_host = "http://169.254.170.2";
  // The metadata service's address; "AWS_EC2_METADATA_SERVICE_ENDPOINT" replaces it when set.
  std::string metadata_endpoint = "http://169.254.169.254";
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds request_timeout{2000};
};

base::Result<Credentials> DefaultChainCredentials(const ChainOptions& options = {});

// The container endpoint alone, or an error saying why it gives none. A full URI must be HTTPS
// or reach a loopback or container-agent address: anything else could hand the token to a
// stranger.
base::Result<Credentials> ContainerCredentials(const ChainOptions& options = {});

// The instance metadata service alone.
base::Result<Credentials> InstanceMetadataCredentials(const ChainOptions& options = {});

// The chain behind a `RefreshingProvider`: nothing is fetched until the first `Retrieve`, so a
// client made on a host whose chain is empty for now starts, and its requests fail (and fetch
// again, with back-off) until credentials appear.
std::shared_ptr<CredentialsProvider> DefaultChainProvider(const ChainOptions& options = {},
                                                          RefreshOptions refresh = {});

}  // namespace mv::s3ext
