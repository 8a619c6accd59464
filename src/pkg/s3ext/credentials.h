// Object-store credentials: an access key pair with an optional session token, and the three
// places they are read from (a shared credentials file, settings given as they are, the process
// environment).
//
// Used by the object-store client of this package and by whoever builds one (the raw-log archive,
// the backend's object-store uploader). Every reader fetches at once, so a missing file, profile
// or variable is an error when the client is made, not at the first request. No text form of a
// credential shows its secret key or session token. Plain values; the readers are thread-safe.
//
// Credentials that expire (those of the container endpoint and of the instance role, which last
// a few hours) reach the clients through a `CredentialsProvider` that fetches them anew before
// they run out; see `RefreshingProvider`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/task/clock.h"

namespace mv::s3ext {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // a secret: never logged
  std::string session_token;      // a secret: never logged
  // Which reader produced them, for diagnostics.
  std::string source;
  // When the service stops taking them; none for keys that do not expire.
  std::optional<base::SysTime> expires = std::nullopt;

  // "<source> <key id>": what a log line may show of them.
  std::string String() const;
};

inline constexpr std::string_view kSharedFileSource = "SharedCredentialsFile";
inline constexpr std::string_view kStaticSource = "StaticCredentials";
inline constexpr std::string_view kEnvironmentSource = "EnvironmentCredentials";

// The profile `profile` of the shared credentials file at `path` (an INI text: "[name]"
// sections, "key = value" lines, "#" and ";" comments): "aws_access_key_id",
// "aws_secret_access_key" and, when present, "aws_session_token". Errors never quote the file's
// content.
base::Result<Credentials> SharedFileCredentials(const std::string& path,
                                                const std::string& profile);

// The key pair as given; both parts are needed.
base::Result<Credentials> StaticCredentials(const std::string& key_id, const std::string& secret,
                                            const std::string& session_token = "");

// "AWS_ACCESS_KEY_ID" (else "AWS_ACCESS_KEY"), "AWS_SECRET_ACCESS_KEY" (else "AWS_SECRET_KEY")
// and "AWS_SESSION_TOKEN".
base::Result<Credentials> EnvironmentCredentials();

// Hands credentials to the signing clients, fetching them when it must. Thread-safe: the clients
// call it from their request threads, several at once.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Credentials to sign the next request with, or why there are none now.
  virtual base::Result<Credentials> Retrieve() = 0;
  // The service refused `used` as expired: the next `Retrieve` fetches anew, unless the
  // credentials held already differ from `used` (another request saw the refusal first).
  virtual void Expire(const Credentials& used) = 0;
};

// Always the same credentials; `Expire` changes nothing.
std::shared_ptr<CredentialsProvider> StaticProvider(Credentials credentials);

struct RefreshOptions {
  // Reads the time of expiries and retries. Default: the real clock.
  base::Clock* clock = nullptr;
  // Credentials that expire are fetched anew this long before their expiry, or at half their
  // remaining lifetime when that is shorter, so that no request is signed with a dying key.
  std::chrono::nanoseconds refresh_before = std::chrono::minutes(5);
  // After a failed fetch no new one is tried for this long, doubled for each further failure up
  // to `retry_max_wait`; meanwhile `Retrieve` gives the credentials held while they are still
  // valid, else the last failure.
  std::chrono::nanoseconds retry_base_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max_wait = std::chrono::minutes(5);
};

// Caches what `fetch` gives and calls it again when the credentials near their expiry, after
// `Expire`, and (with back-off) after a failure, the first fetch among them. Only one fetch runs
// at a time; callers that arrive meanwhile get the credentials held when they are still valid, or
// wait for the fetch.
class RefreshingProvider final : public CredentialsProvider {
 public:
  using Fetch = std::function<base::Result<Credentials>()>;
  RefreshingProvider(Fetch fetch, RefreshOptions options = {});

  base::Result<Credentials> Retrieve() override;
  void Expire(const Credentials& used) override;

  // Fetches made so far, for diagnostics and tests.
  int Fetches() const;

 private:
  // Under mu_.
  bool Fresh(base::SysTime now) const;
  bool Valid(base::SysTime now) const;

  const Fetch fetch_;
  const RefreshOptions options_;
  std::mutex fetch_mu_;  // held for the length of one fetch
  mutable std::mutex mu_;
  std::optional<Credentials> held_;
  base::SysTime refresh_at_{};
  base::SysTime next_try_{};
  int failures_ = 0;
  int fetches_ = 0;
  base::Error last_error_;
};

}  // namespace mv::s3ext
