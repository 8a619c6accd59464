/*
 * Obtains signing credentials from a shared credentials file, given values or environment
 * variables, and serves them through providers. The source functions report an incomplete key pair
 * as an error rather than returning it. One provider hands out a constant; `RefreshingProvider`
 * caches what its fetch function gives, renews it ahead of expiry and backs off after failures.
 * Its cached state is guarded by `mu_`, while `fetch_mu_` admits one fetch at a time and is taken
 * before `mu_`. `Expire` drops the cached credentials so that the next `Retrieve` fetches again.
 */
#include "pkg/s3ext/credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/env.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace mv::s3ext {
namespace {

using base::Getenv;

std::string FirstEnv(const char* a, const char* b) {
  std::string v = Getenv(a);
  return v.empty() ? Getenv(b) : v;
}

}  // namespace

// Leaves out the secret key and the session token, so the text identifies the credentials without
// revealing them.
std::string Credentials::String() const { return source + " " + access_key_id; }

base::Result<Credentials> SharedFileCredentials(const std::string& path,
                                                const std::string& profile) {
  std::ifstream in(path);
  if (!in) {
    return base::Fail(
        base::Sprintf("cannot read the shared credentials file: %s", std::strerror(errno)));
  }
  std::map<std::string, std::string> keys;
  bool found = false;
  bool inside = false;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without "]" takes the rest of the line as its name, so "[dev" still opens profile
      // "dev".
      const std::string_view name =
          base::TrimSpace(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      inside = name == profile;
      // `found` stays set after the section ends, and a repeated section adds to the same map, its
      // later values replacing earlier ones.
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    // Only the first "=" splits the line, so a value that itself contains "=" stays whole.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys[base::ToLower(base::TrimSpace(line.substr(0, eq)))] =
        std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  // Checked before `found`, so that a read that broke off is not reported as a missing profile.
  if (in.bad()) return base::Fail(std::string("cannot read the shared credentials file"));
  if (!found) {
    return base::Fail(
        base::Sprintf("profile %q not found in the shared credentials file", profile));
  }
  Credentials c;
  // A missing key yields an empty string here; only the session token may stay empty.
  c.access_key_id = keys["aws_access_key_id"];
  c.secret_access_key = keys["aws_secret_access_key"];
  c.session_token = keys["aws_session_token"];
  c.source = kSharedFileSource;
  if (c.access_key_id.empty()) {
    return base::Fail(base::Sprintf("profile %q has no aws_access_key_id", profile));
  }
  if (c.secret_access_key.empty()) {
    return base::Fail(base::Sprintf("profile %q has no aws_secret_access_key", profile));
  }
  return c;
}

base::Result<Credentials> StaticCredentials(const std::string& key_id, const std::string& secret,
                                            const std::string& session_token) {
  if (key_id.empty() || secret.empty()) {
    return base::Fail(std::string("static credentials need both the key id and the secret key"));
  }
  return Credentials{key_id, secret, session_token, std::string(kStaticSource)};
}

base::Result<Credentials> EnvironmentCredentials() {
  Credentials c;
  c.access_key_id = FirstEnv("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  c.secret_access_key = FirstEnv("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  c.session_token = Getenv("AWS_SESSION_TOKEN");
  c.source = kEnvironmentSource;
  if (c.access_key_id.empty()) {
    return base::Fail(std::string("AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"));
  }
  if (c.secret_access_key.empty()) {
    return base::Fail(
        std::string("AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"));
  }
  return c;
}

namespace {

// The value is const, so concurrent calls need no lock. `Expire` has nothing to renew, and the
// next `Retrieve` gives the same credentials.
class Fixed final : public CredentialsProvider {
 public:
  explicit Fixed(Credentials c) : c_(std::move(c)) {}
  base::Result<Credentials> Retrieve() override { return c_; }
  void Expire(const Credentials&) override {}

 private:
  const Credentials c_;
};

// The secret key is not compared; key id and session token tell one set from another.
bool Same(const Credentials& a, const Credentials& b) {
  return a.access_key_id == b.access_key_id && a.session_token == b.session_token;
}

}  // namespace

std::shared_ptr<CredentialsProvider> StaticProvider(Credentials credentials) {
  return std::make_shared<Fixed>(std::move(credentials));
}

// Normalizes the options: a base wait of zero or less becomes one second, and the maximum is
// raised to at least the base.
RefreshingProvider::RefreshingProvider(Fetch fetch, RefreshOptions options)
    : fetch_(std::move(fetch)), options_([&] {
        if (options.clock == nullptr) options.clock = &base::RealClock();
        if (options.retry_base_wait <= std::chrono::nanoseconds::zero()) {
          options.retry_base_wait = std::chrono::seconds(1);
        }
        options.retry_max_wait = std::max(options.retry_max_wait, options.retry_base_wait);
        return options;
      }()) {}

// The caller holds `mu_`. Credentials without an expiry stay fresh until `Expire` drops them, and
// `refresh_at_` is not consulted for them.
bool RefreshingProvider::Fresh(base::SysTime now) const {
  return held_.has_value() && (!held_->expires || now < refresh_at_);
}

bool RefreshingProvider::Valid(base::SysTime now) const {
  return held_.has_value() && (!held_->expires || now < *held_->expires);
}

base::Result<Credentials> RefreshingProvider::Retrieve() {
  {
    std::lock_guard lock(mu_);
    if (Fresh(options_.clock->Now())) return *held_;
  }
  std::unique_lock fetching(fetch_mu_, std::try_to_lock);
  if (!fetching.owns_lock()) {
    // Someone else fetches: what is held still signs while it is valid.
    {
      std::lock_guard lock(mu_);
      if (Valid(options_.clock->Now())) return *held_;
    }
    fetching.lock();
  }
  {
    std::lock_guard lock(mu_);
    const base::SysTime now = options_.clock->Now();
    if (Fresh(now)) return *held_;  // fetched while this caller waited
    if (now < next_try_) {
      if (Valid(now)) return *held_;
      // No failure is recorded when the pause came from a successful fetch of very short-lived
      // credentials, so `last_error_` would not describe this case.
      if (failures_ == 0) return base::Fail(std::string("the credentials held have expired"));
      return base::Fail(last_error_);
    }
  }
  // No lock on the state across the fetch: it may wait seconds for a network endpoint.
  auto got = fetch_();
  std::lock_guard lock(mu_);
  const base::SysTime now = options_.clock->Now();
  ++fetches_;
  // Turned into an error here so that it takes the failure path below, back-off included.
  if (got && got->expires && *got->expires <= now) {
    got =
        base::Fail(base::Sprintf("the credentials of %s had expired when they came", got->source));
  }
  if (got) {
    failures_ = 0;
    next_try_ = {};
    held_ = *got;
    if (got->expires) {
      const auto left = *got->expires - now;
      // With `refresh_before` at 5 minutes, 60 minutes left means a refresh after 55; with 4 left,
      // half the lifetime wins and it comes after 2.
      const auto early = std::min<std::chrono::nanoseconds>(options_.refresh_before, left / 2);
      refresh_at_ = *got->expires - early;
      // Credentials that are about to die are used, but not fetched again at every request.
      if (left <= options_.retry_base_wait) next_try_ = now + options_.retry_base_wait;
    }
    return got;
  }
  ++failures_;
  last_error_ = got.error();
  std::chrono::nanoseconds wait = options_.retry_base_wait;
  // With a base of 1s and a maximum of 10s, successive failures wait 1, 2, 4, 8, then 10s.
  // Stopping at the maximum also keeps the doubling from overflowing.
  for (int i = 1; i < failures_ && wait < options_.retry_max_wait; ++i) wait *= 2;
  next_try_ = now + std::min(wait, options_.retry_max_wait);
  // A failed early refresh stays hidden from callers as long as the held credentials are valid.
  if (Valid(now)) return *held_;
  return base::Fail(last_error_);
}

void RefreshingProvider::Expire(const Credentials& used) {
  std::lock_guard lock(mu_);
  // A late complaint about credentials already replaced must not discard the newer ones.
  if (!held_ || !Same(*held_, used)) return;
  held_.reset();
  // Lifts any pause, so the next `Retrieve` may fetch at once.
  next_try_ = {};
}

int RefreshingProvider::Fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

}  // namespace mv::s3ext
