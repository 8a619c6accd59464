// Object-store credentials: an access key pair with an optional session token, and the three
// places they are read from (a shared credentials file, settings given as they are, the process
// environment).
//
// Used by the object-store client of this package and by whoever builds one (the raw-log archive,
// the backend's object-store uploader). Every reader fetches at once, so a missing file, profile
// or variable is an error when the client is made, not at the first request. No text form of a
// credential shows its secret key or session token. Plain values; the readers are thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace mv::s3ext {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // a secret: never logged
  std::string session_token;      // a secret: never logged
  // Which reader produced them, for diagnostics.
  std::string source;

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

}  // namespace mv::s3ext
