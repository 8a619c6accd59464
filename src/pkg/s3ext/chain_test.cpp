/*
 * Runs the credential chain against a local HTTP server that plays both the container endpoint and
 * the instance metadata service. The fixture points both addresses of ChainOptions at that server
 * and starts from a cleared environment with a temporary home folder. A table of cases then sets
 * variables, files and server answers, and checks which source wins or which reason the joined
 * error gives. The cases share one fixture, so the loop must undo what the previous case left
 * behind. A separate test covers a container address that must be refused before any request.
 */
#include "pkg/s3ext/chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "pkg/s3ext/s3ext_loopback_server_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::s3ext {
namespace {

using testing::ScopedEnv;

// Both values are distinctive, so a search in error messages and printed credentials shows whether
// one has leaked.
constexpr const char* kSecret = "chain-secret-KEY/xyz";
constexpr const char* kToken = "chain-session-TOKEN";

// The container endpoint and the instance metadata service, both on loopback.
class MetadataServer {
 public:
  // The handlers run on the server's side while the test waits for its answer; they read want_auth
  // and container_doc at each request, so a case can change them without a restart.
  MetadataServer() {
    http_.server().Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      ++container_calls;
      // An empty want_auth accepts any request. Otherwise the whole header value must match, which
      // shows that the token is sent as given, with no scheme added.
      if (!want_auth.empty() && req.get_header_value("Authorization") != want_auth) {
        res.status = 401;
        return;
      }
      res.set_content(container_doc, "application/json");
    });
    http_.server().Put("/latest/api/token",
                       [](const httplib::Request& req, httplib::Response& res) {
                         // Refuses a token request without the lifetime header, so a client that
                         // leaves it out gets no session.
                         if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
                           res.status = 400;
                           return;
                         }
                         res.set_content("imds-session", "text/plain");
                       });
    // One pattern serves both steps: an empty last part lists the role, and "role-a" returns its
    // document.
    http_.server().Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
                       [](const httplib::Request& req, httplib::Response& res) {
                         // The server knows no form without a session, so the instance case passes
                         // only if the token step worked and its answer was sent along.
                         if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session") {
                           res.status = 401;
                           return;
                         }
                         if (req.matches[1].str().empty()) {
                           // The line end makes the client trim the name; left in place, the next
                           // request would not match "role-a".
                           res.set_content("role-a\n", "text/plain");
                         } else if (req.matches[1].str() == "role-a") {
                           res.set_content(
                               std::string(R"({"Code":"Success","AccessKeyId":"IMDSID",)") +
                                   R"("SecretAccessKey":")" + kSecret + R"(","Token":")" + kToken +
                                   R"(","Expiration":"2030-01-01T00:00:00Z"})",
                               "application/json");
                         } else {
                           res.status = 404;
                         }
                       });
    http_.Start();
  }
  std::string URL() const { return http_.URL(); }

  std::string want_auth;
  std::string container_doc = std::string(R"({"AccessKeyId":"CONTID","SecretAccessKey":")") +
                              kSecret + R"(","Token":")" + kToken + R"("})";
  // Atomic because the handler increments it while the test body reads it from another thread.
  std::atomic<int> container_calls{0};

 private:
  testing::LoopbackServer http_;  // last: stopped first, before what its handlers use
};

class ChainTest : public ::testing::Test {
 public:
  // The cases count on the environment made here: HOME must lead to home_, and
  // AWS_EC2_METADATA_DISABLED must be "true", since the instance case has to unset it and the last
  // case sets nothing.
  void SetUp() override {
    home_ = env_.ClearAwsInTempHome("chain-home");
    options_.container_host = server_.URL();
    options_.metadata_endpoint = server_.URL();
  }

  // Returns the full path, ready for a variable that names a file. The stream is a temporary, so
  // the text is flushed and the file closed before the return.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const auto path = home_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }

  std::filesystem::path home_;
  ScopedEnv env_;
  MetadataServer server_;
  ChainOptions options_;
};

TEST_F(ChainTest, FirstSourceWithCredentialsWins) {
  // Two profiles with different key ids, so the id alone tells which one was read. The secret is
  // the same in each source, which lets one comparison serve all successful cases.
  const std::string profiles = std::string("[default]\naws_access_key_id = FILEDEFAULT\n") +
                               "aws_secret_access_key = " + kSecret + "\n[other]\n" +
                               "aws_access_key_id = FILEOTHER\naws_secret_access_key = " + kSecret +
                               "\naws_session_token = " + kToken + "\n";
  // The setup gets the fixture for files and server answers, and the loop's own ScopedEnv for
  // variables, so that these end with the case.
  struct Case {
    const char* name;
    std::function<void(ChainTest&, ScopedEnv&)> setup;
    const char* want_id;  // null: an error holding want_error
    std::string_view want_source;
    const char* want_error;
  };
  const Case cases[] = {
      {"environment before the file and the container",
       [&](ChainTest& t, ScopedEnv& e) {
         e.Set("AWS_ACCESS_KEY_ID", "ENVID");
         e.Set("AWS_SECRET_ACCESS_KEY", kSecret);
         // The two later sources are made usable as well; otherwise the case would pass without
         // proving the order.
         e.Set("AWS_SHARED_CREDENTIALS_FILE", t.WriteFile("creds", profiles));
         e.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
       },
       "ENVID", kEnvironmentSource, nullptr},
      {"older environment names",
       [&](ChainTest&, ScopedEnv& e) {
         e.Set("AWS_ACCESS_KEY", "OLDID");
         e.Set("AWS_SECRET_KEY", kSecret);
       },
       "OLDID", kEnvironmentSource, nullptr},
      {"credentials file of AWS_SHARED_CREDENTIALS_FILE, profile AWS_PROFILE",
       [&](ChainTest& t, ScopedEnv& e) {
         e.Set("AWS_SHARED_CREDENTIALS_FILE", t.WriteFile("elsewhere/creds", profiles));
         e.Set("AWS_PROFILE", "other");
         e.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
       },
       "FILEOTHER", kSharedFileSource, nullptr},
      {"the home folder's file and profile default",
       [&](ChainTest& t, ScopedEnv&) { t.WriteFile(".aws/credentials", profiles); }, "FILEDEFAULT",
       kSharedFileSource, nullptr},
      {"a file without the profile falls through to the container",
       [&](ChainTest& t, ScopedEnv& e) {
         e.Set("AWS_SHARED_CREDENTIALS_FILE", t.WriteFile("creds", profiles));
         // The file exists and parses but has no such profile, which must count as a failed source
         // and not end the chain.
         e.Set("AWS_PROFILE", "absent");
         e.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
       },
       "CONTID", kContainerSource, nullptr},
      {"container full URI on loopback with its token",
       [&](ChainTest& t, ScopedEnv& e) {
         t.server_.want_auth = "Bearer abc";
         e.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", t.server_.URL() + "/creds");
         e.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc");
       },
       "CONTID", kContainerSource, nullptr},
      {"container token from a file",
       [&](ChainTest& t, ScopedEnv& e) {
         t.server_.want_auth = "Bearer from-file";
         e.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", t.server_.URL() + "/creds");
         e.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
               t.WriteFile("token", "Bearer from-file\n"));
       },
       "CONTID", kContainerSource, nullptr},
      {"container full URI over plain HTTP to another host is refused",
       [&](ChainTest&, ScopedEnv& e) {
         // An address reserved for documentation, neither loopback nor one of the container
         // addresses.
         e.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds");
       },
       nullptr, "", "must use https or a loopback or container address"},
      {"container answer without a key id",
       [&](ChainTest& t, ScopedEnv& e) {
         // The answer still holds the secret, so the leak checks below also cover an error caused
         // by a document with a secret in it.
         t.server_.container_doc = std::string(R"({"SecretAccessKey":")") + kSecret + "\"}";
         // Without a leading slash, unlike the cases above, so the joining of host and path is
         // covered too.
         e.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "creds");
       },
       nullptr, "", "container: the credentials answer lacks the key id"},
      {"instance metadata when enabled",
       [&](ChainTest&, ScopedEnv& e) { e.Unset("AWS_EC2_METADATA_DISABLED"); }, "IMDSID",
       kInstanceSource, nullptr},
      {"instance metadata is not asked while disabled", [](ChainTest&, ScopedEnv&) {}, nullptr, "",
       "instance metadata: disabled by AWS_EC2_METADATA_DISABLED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scoped;  // undone before the next case
    // Files outlive the ScopedEnv. The home folder's credentials file would otherwise win in the
    // later cases that expect the container or the metadata service.
    std::filesystem::remove_all(home_ / ".aws");
    server_.want_auth.clear();
    // Restores the default document, which a case may have replaced.
    server_.container_doc = std::string(R"({"AccessKeyId":"CONTID","SecretAccessKey":")") +
                            kSecret + R"(","Token":")" + kToken + R"("})";
    c.setup(*this, scoped);
    auto got = DefaultChainCredentials(options_);
    // The text wanted is only a part of the message, as the error joins the reasons of several
    // sources.
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos)
          << got.error().message();
      EXPECT_NE(got.error().message().find("no credentials in the default chain"),
                std::string::npos);
      EXPECT_EQ(got.error().message().find(kSecret), std::string::npos);
      EXPECT_EQ(got.error().message().find(kToken), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->access_key_id, c.want_id);
    EXPECT_EQ(got->secret_access_key, kSecret);
    EXPECT_EQ(got->source, c.want_source);
    EXPECT_EQ(got->String().find(kSecret), std::string::npos);
  }
}

TEST_F(ChainTest, RefusedContainerAddressIsNeverContacted) {
  env_.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI",
           "http://127.0.0.1.example.invalid:" + server_.URL().substr(17) + "/creds");
  auto got = ContainerCredentials(options_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(server_.container_calls.load(), 0);
}

}  // namespace
}  // namespace mv::s3ext
