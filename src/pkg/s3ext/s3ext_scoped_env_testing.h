// Environment variables set for the length of one test, the old values put back at the end.
//
// Used by the tests of the AWS clients, whose settings come from the environment. Not
// thread-safe, as the environment itself is not: tests that use it run nothing else at the time.
// Header-only so that no program but a test carries it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace mv::s3ext::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

  // Clears the variables that hold static access keys and session tokens.
  void ClearKeys() {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                             "AWS_SECRET_KEY", "AWS_SESSION_TOKEN"}) {
      Unset(name);
    }
  }

  // Clears every variable the credential chain and the endpoint rules read, and points HOME at
  // `home`, so that nothing of the machine running the test leaks in.
  void ClearAws(const std::string& home) {
    ClearKeys();
    for (const char* name :
         {"AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
          "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS",
          "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"}) {
      Unset(name);
    }
    Set("AWS_EC2_METADATA_DISABLED", "true");
    Set("HOME", home);
  }

  // ClearAws with HOME at a new folder for the running test, removed when this object goes.
  // Gives the folder.
  std::filesystem::path ClearAwsInTempHome(const std::string& prefix) {
    home_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ClearAws(home_.string());
    return home_;
  }

  ~ScopedEnv() {
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path home_;
};

}  // namespace mv::s3ext::testing
