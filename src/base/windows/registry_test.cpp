/*
 * Writes small export files to the temporary directory and reads them back through FileRegistry
 * and the process-wide registry. The fixture gives each test a path and removes the file
 * afterwards; a test calls Write before it opens a key, since the file is read at that moment.
 */
#include "base/windows/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace mv::base {
namespace {

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = ::testing::TempDir() + "registry_test_" + std::to_string(::getpid()) + ".reg";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next open.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_;
};

TEST_F(RegistryFileTest, ReadsStringValuesOfTheNamedKey) {
  // AppPath appears under three keys with different values, so a mix-up of key or root shows in
  // the result.
  Write(
      "Windows Registry Editor Version 5.00\n"
      "; installed by the package\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
      "\"AppPath\"=\"wrong\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n"
      "\"AppPath\"=\"C:\\\\Program Files\\\\Morvantis\"\n"
      "\"Quoted\"=\"say \\\"hi\\\"\"\n"
      "\"Count\"=dword:00000001\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Morvantis]\n"
      "\"AppPath\"=\"user\"\n");
  FileRegistry reg(path_);
  // Written in lower case on purpose: the file has SOFTWARE\Morvantis.
  auto key = reg.OpenKey(RegistryRoot::kLocalMachine, "software\\morvantis");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ((*key)->GetStringValue("AppPath").value(), "C:\\Program Files\\Morvantis");
  EXPECT_EQ((*key)->GetStringValue("quoted").value(), "say \"hi\"");
  // Count is present but is a dword, so the error differs from that of the missing ApiKey below.
  EXPECT_EQ((*key)->GetStringValue("Count").error().message(), "unexpected key value type");
  EXPECT_EQ((*key)->GetStringValue("ApiKey").error().message(), kRegistryNotFound);
  EXPECT_TRUE((*key)->Close().has_value());
  // A closed key refuses even a value it returned before.
  EXPECT_FALSE((*key)->GetStringValue("AppPath").has_value());

  auto user = reg.OpenKey(RegistryRoot::kCurrentUser, "SOFTWARE\\Morvantis");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ((*user)->GetStringValue("AppPath").value(), "user");
}

TEST_F(RegistryFileTest, MissingFileOrKeyIsNotFound) {
  // Nothing creates this file; a missing file gives the same error as a missing key.
  FileRegistry none(path_ + ".absent");
  EXPECT_EQ(none.OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Morvantis").error().message(),
            kRegistryNotFound);
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"A\"=\"b\"\n");
  FileRegistry reg(path_);
  EXPECT_EQ(reg.OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Morvantis").error().message(),
            kRegistryNotFound);
}

TEST_F(RegistryFileTest, DefaultRegistryFollowsTheVariable) {
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n\"AppPath\"=\"/opt/mv\"\n");
  ::setenv("MV_REGISTRY_FILE", path_.c_str(), 1);
  EXPECT_EQ(DefaultRegistryPath(), path_);
  // The variable is read at each open, so this works even if the shared registry was first used
  // before the variable was set.
  auto key = DefaultRegistry().OpenKey(RegistryRoot::kLocalMachine, "SOFTWARE\\Morvantis");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->GetStringValue("AppPath").value(), "/opt/mv");
  ::setenv("MV_REGISTRY_FILE", "", 1);
  // A variable that is set but empty counts as not set.
  EXPECT_EQ(DefaultRegistryPath(), "/etc/morvantis/registry.reg");
  ::unsetenv("MV_REGISTRY_FILE");
}

}  // namespace
}  // namespace mv::base
