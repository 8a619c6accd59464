// Tests only: what a test does when a program or service it runs against (its peer) is missing
// or does not start.
//
// A missing peer skips the test, saying why, on a developer's machine; where the environment sets
// CI (scripts/install-deps installed every peer there) it fails the test, so that a green run
// cannot hide a test that never ran. A peer that is there but does not start, or whose
// certificates could not be made, fails the test everywhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace mv::testpeer {

// True when the environment's CI is set to anything but "", "0" or "false".
inline bool Required() {
  const char* v = std::getenv("CI");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

// True when `program` is an executable file: a path as given, a bare name on PATH.
inline bool OnPath(std::string_view program) {
  if (program.empty()) return false;
  const std::string cmd = "command -v '" + std::string(program) + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The outcome of a test whose peer is missing: a skip, or a fatal failure under CI.
inline ::testing::TestPartResult::Type Missing() {
  return Required() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}
inline std::string MissingText(std::string_view why) {
  std::string text(why);
  if (Required()) text += " (CI is set: every peer of the tests must be installed)";
  return text;
}

// The outcome of a test whose peer did not start: a failure, or a skip when the program that runs
// it is missing outside CI.
inline ::testing::TestPartResult::Type NotStarted(std::string_view program) {
  return !Required() && !OnPath(program) ? ::testing::TestPartResult::kSkip
                                         : ::testing::TestPartResult::kFatalFailure;
}
inline std::string NotStartedText(std::string_view program, std::string_view why) {
  if (!Required() && !OnPath(program)) {
    return std::string(program) + " is not installed (scripts/install-deps)";
  }
  return std::string(why);
}

}  // namespace mv::testpeer

// Skips the test because its peer is missing (`why` says which and how to get it), or fails it
// under CI. Returns from the calling function, as GTEST_SKIP does.
#define MV_SKIP_WITHOUT_PEER(why)                                             \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "", ::mv::testpeer::Missing()) \
         << ::mv::testpeer::MissingText(why)

// Fails the test because a peer did not start (`why`), unless the program `program` it runs is
// missing outside CI, which skips as MV_SKIP_WITHOUT_PEER does.
#define MV_PEER_DID_NOT_START(program, why)                                             \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "", ::mv::testpeer::NotStarted(program)) \
         << ::mv::testpeer::NotStartedText(program, why)
