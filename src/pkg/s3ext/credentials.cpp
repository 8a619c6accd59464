#include "pkg/s3ext/credentials.h"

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
      const std::string_view name =
          base::TrimSpace(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      inside = name == profile;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys[base::ToLower(base::TrimSpace(line.substr(0, eq)))] =
        std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  if (in.bad()) return base::Fail(std::string("cannot read the shared credentials file"));
  if (!found) {
    return base::Fail(
        base::Sprintf("profile %q not found in the shared credentials file", profile));
  }
  Credentials c;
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

}  // namespace mv::s3ext
