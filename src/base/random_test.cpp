#include "base/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace mv::base {
namespace {

// Each thread keeps one generator across calls, threads do not share one, and their seeds differ:
// the first draws of many threads are all distinct. A thread's generator goes with the thread
// (the sanitized build reports one that is left behind).
TEST(ThreadRandomTest, OneGeneratorPerThreadEachSeededApart) {
  std::mt19937_64* mine = &ThreadRandom();
  EXPECT_EQ(&ThreadRandom(), mine);

  constexpr int kThreads = 16;
  std::vector<uint64_t> first(kThreads);
  std::vector<const void*> where(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      where[i] = &ThreadRandom();
      first[i] = ThreadRandom()();
      EXPECT_EQ(&ThreadRandom(), where[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> draws(first.begin(), first.end());
  draws.insert(ThreadRandom()());
  EXPECT_EQ(draws.size(), static_cast<size_t>(kThreads + 1));
  for (const void* p : where) EXPECT_NE(p, mine);
}

}  // namespace
}  // namespace mv::base
