// Files that come and go, from discovery to counted lines: the watch master, a file watcher with
// the real file strategy, the pipeline manager and the real file tailer, all on one fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/eventually.h"
#include "internal/discover/discover_testing.h"
#include "internal/discover/master.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::discover {
namespace {

namespace fs = std::filesystem;

using testing::Append;
using testwait::Eventually;

class DiscoverE2ETest : public testing::DiscoveryE2ETest {
 protected:
  DiscoverE2ETest() : DiscoveryE2ETest("discover-e2e") {}

  bool HasTailer(const fs::path& p) {
    for (const std::string& id : mgr_->TailerIDsForTest()) {
      if (id.ends_with("|" + p.string())) return true;
    }
    return false;
  }
};

TEST_F(DiscoverE2ETest, FilesComeAndGo) {
  // The watcher's debug lines tell when a listing has missed a file and found it again.
  auto captured = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");
  auto logged = [&](const std::string& text) {
    return Eventually([&] { return captured->Text().find(text) != std::string::npos; });
  };

  const fs::path a = root_ / "logs/a.log", b = root_ / "logs/b.log";
  Append(a, "before\n");

  StartInstance();
  config::Inputs in;
  config::InputFile files;
  files.Path = (root_ / "logs/*.log").string();
  in.InputFiles = {files};
  ASSERT_TRUE(AddWorkflow(in));

  // a.log is found by the listing at start, without the clock moving; b.log once it appears.
  ASSERT_TRUE(Eventually([&] { return HasTailer(a); }));
  EXPECT_FALSE(HasTailer(b));
  Append(b, "");
  ASSERT_TRUE(AdvanceUntil([&] { return HasTailer(b); }));

  // A rotation renames a.log away and creates it again with a listing in between: its source is
  // neither removed nor added again, so the tailer made at start goes on (and follows the
  // rotation itself).
  const auto tailer_a = TailerOf(a);
  ASSERT_NE(tailer_a, nullptr);
  fs::rename(a, root_ / "logs/a.log.1");
  clock_.Advance(watcher::kRefreshInterval);
  ASSERT_TRUE(logged(a.string() + " is not listed"));
  EXPECT_TRUE(HasTailer(a));
  Append(a, "");
  clock_.Advance(watcher::kRefreshInterval);
  ASSERT_TRUE(logged(a.string() + " is listed again"));
  EXPECT_TRUE(HasTailer(a));
  EXPECT_EQ(TailerOf(a), tailer_a);

  // Rotated away for good: a.log's source is removed once the grace has passed.
  fs::rename(a, root_ / "logs/a.log.2");
  ASSERT_TRUE(AdvanceUntil([&] { return !HasTailer(a); }));
  EXPECT_TRUE(HasTailer(b));

  // b.log's lines reach the regex rule.
  auto tb = TailerOf(b);
  ASSERT_NE(tb, nullptr);
  ExpectErrorsCounted(
      b, *tb, [](const std::string& text) { return text + "\n"; }, b.string());

  StopInstance();
  log::SetLevelWithName("warn");
  log::SetWriterForTest(old_writer);
}

}  // namespace
}  // namespace mv::discover
