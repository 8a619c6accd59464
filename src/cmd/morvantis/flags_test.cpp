/*
 * Covers the start-up decisions that need no running agent: reading the flags, choosing the mode
 * and filling the metadata. The first two tests walk tables of inputs with expected results, while
 * the last one changes the environment of the test process itself.
 */
#include "cmd/morvantis/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/morvantis/entry.h"

namespace mv::cmd {
namespace {

TEST(FlagsTest, ParsesSingleDashFlagsWithValuesAfterASpaceOrAnEquals) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int exit_code;
    bool interactive;
    std::string service;
    bool pprof;
    std::string conf;
    std::string err;  // part of the error output
  };
  // In the refused rows the flag columns are not compared, since no flag set comes back; there the
  // exit code and error text count.
  const Case cases[] = {
      {{"morvantis"}, true, 0, false, "", false, "config.yml", ""},
      {{"morvantis", "-i", "-c", "a.yml"}, true, 0, true, "", false, "a.yml", ""},
      {{"morvantis", "-c=b.yml", "-s=install", "-p"}, true, 0, false, "install", true, "b.yml", ""},
      {{"morvantis", "--s", "stop", "-i=false"}, true, 0, false, "stop", false, "config.yml", ""},
      {{"morvantis", "-h"}, false, 0, false, "", false, "", "Interactive non-service mode"},
      {{"morvantis", "-help"}, false, 0, false, "", false, "", "Enable pprof webserver"},
      {{"morvantis", "-x"}, false, 2, false, "", false, "", "flag provided but not defined: -x"},
      {{"morvantis", "-c"}, false, 2, false, "", false, "", "flag needs an argument: -c"},
      {{"morvantis", "-i=maybe"}, false, 2, false, "", false, "", "invalid boolean value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = ParseFlags(c.args);
    // Fatal on a mismatch because the branch below dereferences the flags; the remaining rows then
    // do not run.
    ASSERT_EQ(p.flags.has_value(), c.ok);
    EXPECT_EQ(p.exit_code, c.exit_code);
    if (c.ok) {
      EXPECT_EQ(p.flags->interactive, c.interactive);
      EXPECT_EQ(p.flags->service_command, c.service);
      EXPECT_EQ(p.flags->pprof, c.pprof);
      EXPECT_EQ(p.flags->conf_path, c.conf);
    } else {
      EXPECT_THAT(p.err_output, ::testing::HasSubstr(c.err));
      // The usage text must follow an error message as well as a help request.
      EXPECT_THAT(p.err_output,
                  ::testing::HasSubstr("Service control command: start, stop, restart, install, "
                                       "uninstall"));
    }
  }
}

TEST(ModeTest, InteractiveFlagWinsThenTheServiceManagerThenTheCommand) {
  struct Case {
    bool i;
    std::string s;
    bool under_manager;
    Mode want;
  };
  // The second and third rows differ only in the flag, which shows that it overrides a service
  // command.
  const Case cases[] = {
      {false, "", false, Mode::kInteractive},
      {false, "install", false, Mode::kServiceControl},
      {true, "install", false, Mode::kInteractive},
      {false, "", true, Mode::kService},
      {true, "", true, Mode::kInteractive},
  };
  for (const Case& c : cases) {
    base::StandInServiceManager m;
    // Inverted because the manager reports whether the process runs interactively, the opposite of
    // running under it.
    m.SetInteractive(!c.under_manager);
    EXPECT_EQ(DecideMode(c.i, c.s, m), c.want) << c.i << " " << c.s << " " << c.under_manager;
  }
}

// The text itself is not interpreted: "false" still switches the download skip on, while a
// variable that exists but is empty leaves its setting off.
TEST(MetadataTest, AnyNonEmptyValueCountsAsSet) {
  setenv("MV_SKIP_CONF_DOWNLOAD", "false", 1);
  setenv("MV_BACKEND_DISABLED", "", 1);
  // A value inherited from the calling shell would otherwise replace the default endpoint expected
  // below.
  unsetenv("MV_API_ENDPOINT");
  auto md = MetadataFromEnv("x.yml");
  EXPECT_TRUE(md.SkipConfDownload);
  EXPECT_FALSE(md.DisableMVBackend);
  EXPECT_EQ(md.APIEndpoint, DefaultAPIEndpoint());
  EXPECT_EQ(md.ConfPath, "x.yml");
  // The environment outlives the test, so later tests in this process would see these values.
  unsetenv("MV_SKIP_CONF_DOWNLOAD");
  unsetenv("MV_BACKEND_DISABLED");
}

}  // namespace
}  // namespace mv::cmd
