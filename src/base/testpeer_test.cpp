/*
 * Checks that the peer macros report a skip or a fatal failure as CI and the installed programs
 * demand. Each table row sets CI through CIGuard, runs a function holding one macro under Results,
 * and compares the single captured result. The guard must come before that call, because the
 * macros read the environment when they run.
 */
#include "base/testpeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace mv::testpeer {
namespace {

// Sets CI for the life of the guard, and puts back what was there.
class CIGuard {
 public:
  explicit CIGuard(const char* value) {
    // Copied before CI changes, because setenv and unsetenv may invalidate the pointer getenv
    // gave. No value means CI was unset, which the destructor restores differently from an empty
    // text.
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      ::setenv("CI", value, 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ~CIGuard() {
    if (old_) {
      ::setenv("CI", old_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Each macro returns from the function it stands in, so a wrapper takes that return and the test
// itself goes on.
void MissingPeer() { MV_SKIP_WITHOUT_PEER("frob is not installed"); }
void PeerDidNotStart(const char* program) { MV_PEER_DID_NOT_START(program, "frob did not start"); }

// The results `fn` reports (type and message), caught before they reach the running test.
struct Reported {
  ::testing::TestPartResult::Type type;
  std::string message;
};
// The inner block ends the interception before the results are copied, so the caller's own
// assertions reach the running test again.
std::vector<Reported> Results(void (*fn)()) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    fn();
  }
  std::vector<Reported> out;
  for (int i = 0; i < results.size(); ++i) {
    out.push_back({results.GetTestPartResult(i).type(), results.GetTestPartResult(i).message()});
  }
  return out;
}

TEST(TestPeerTest, AMissingPeerSkipsUnlessCIIsSet) {
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type want;
  };
  const Case cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"false", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
      {"1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const Case& c : cases) {
    const std::string name = c.ci ? c.ci : "(unset)";
    CIGuard ci(c.ci);
    const auto results = Results(&MissingPeer);
    // Stops here if nothing was reported, since results[0] would then not exist.
    ASSERT_EQ(results.size(), 1u) << name;
    EXPECT_EQ(results[0].type, c.want) << name;
    EXPECT_THAT(results[0].message, ::testing::HasSubstr("frob is not installed")) << name;
  }
}

TEST(TestPeerTest, APeerThatDidNotStartFailsUnlessItsProgramIsMissingOutsideCI) {
  struct Case {
    const char* ci;
    void (*fn)();
    ::testing::TestPartResult::Type want;
    const char* text;
  };
  // A shell is on PATH, so its failed start is fatal even without CI. The absent program skips
  // only while CI is unset; under CI the lookup is not consulted and the given reason is kept.
  const Case cases[] = {
      {nullptr, [] { PeerDidNotStart("sh"); }, ::testing::TestPartResult::kFatalFailure,
       "frob did not start"},
      {"true", [] { PeerDidNotStart("sh"); }, ::testing::TestPartResult::kFatalFailure,
       "frob did not start"},
      {nullptr, [] { PeerDidNotStart("mv-no-such-program"); }, ::testing::TestPartResult::kSkip,
       "mv-no-such-program is not installed"},
      {"true", [] { PeerDidNotStart("mv-no-such-program"); },
       ::testing::TestPartResult::kFatalFailure, "frob did not start"},
  };
  for (const Case& c : cases) {
    CIGuard ci(c.ci);
    const auto results = Results(c.fn);
    ASSERT_EQ(results.size(), 1u) << c.text;
    EXPECT_EQ(results[0].type, c.want) << c.text;
    EXPECT_THAT(results[0].message, ::testing::HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace mv::testpeer
