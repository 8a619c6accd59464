/*
 * Checks that a NamedThread sets its OS name, is counted in the registry while it runs and leaves
 * it once destroyed, and that destruction requests stop before joining.
 */
#include "base/task/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/task/chan.h"

namespace mv::base {
namespace {

int CountOf(const std::string& name) {
  for (const auto& e : RunningThreadNames()) {
    if (e.name == name) return e.count;
  }
  return 0;
}

TEST(NamedThreadTest, SetsOsNameAndRegistersWhileRunning) {
  // Longer than the kernel's limit: the OS name becomes "tailer-forwarde", while the registry
  // keeps it whole.
  const std::string name = "tailer-forwarder-long-name";
  Chan<std::string> os_names(2);
  Chan<int> release(0);
  {
    NamedThread a(name, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      os_names.TrySend(buf);
      release.Recv();
    });
    NamedThread b(name, [&](std::stop_token stop) {
      EXPECT_FALSE(stop.stop_requested());
      release.Recv();
    });
    EXPECT_EQ(os_names.Recv(), std::optional<std::string>(name.substr(0, 15)));
    // Registration happens in the constructor, so b counts even if its function has not begun;
    // neither thread can end before release.
    EXPECT_EQ(CountOf(name), 2);
    auto names = RunningThreadNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const auto& x, const auto& y) { return x.name < y.name; }));
    // One send per thread; the channel is unbuffered, so each waits for a receiver.
    ASSERT_TRUE(release.Send(1).has_value());
    ASSERT_TRUE(release.Send(1).has_value());
  }
  EXPECT_EQ(CountOf(name), 0);
}

TEST(NamedThreadTest, DestructionRequestsStop) {
  std::atomic<bool> saw_stop{false};
  {
    NamedThread t("t-stop", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(CountOf("t-stop"), 0);
}

}  // namespace
}  // namespace mv::base
