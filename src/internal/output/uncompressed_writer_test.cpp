/*
 * Drives one writer through an empty cut, a batch of three lines, a further cut and a reset,
 * checking after each that nothing carries over. A fake clock starting at 7 s makes the stamps
 * exact.
 */
#include "internal/output/uncompressed_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/task/clock.h"

namespace mv::output {
namespace {

using namespace std::chrono_literals;

TEST(UncompressedWriterTest, CollectsLinesAsTextObservations) {
  base::FakeClock clock(base::SysTime{std::chrono::seconds(7)});
  auto attr = std::make_shared<const records::ObservationAttributes>();
  auto w = NewUncompressedWriter(attr, clock);

  // Cutting an empty writer still succeeds and gives one group, with no observations in it.
  auto empty = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->Groups.size(), 1u);
  EXPECT_TRUE(empty->Groups[0]->Observations.empty());

  std::string line = "0123456789";
  for (int i = 0; i < 3; ++i) {
    auto n = w->Write(line);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    // One step after each write gives the three lines the stamps 7'000'000'000, 7'000'000'001 and
    // 7'000'000'002.
    clock.Advance(1ns);
  }
  line[0] = 'X';  // the writer keeps copies
  EXPECT_EQ(w->Len(), 30u);
  auto batch = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch);
  EXPECT_EQ(w->Len(), 0u);
  ASSERT_EQ(batch->Groups.size(), 1u);
  EXPECT_EQ(batch->Groups[0]->Attributes, attr);
  // A reference into the handed-out group, so the size check after the next cut looks at the
  // original list and not at a copy.
  const auto& obs = batch->Groups[0]->Observations;
  ASSERT_EQ(obs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(obs[i]->StringValue, "0123456789");
    EXPECT_EQ(obs[i]->Timestamp, 7'000'000'000 + i);
  }

  ASSERT_TRUE(w->Write("after"));
  auto next = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Groups[0]->Observations.size(), 1u) << "a cut starts a new list";
  EXPECT_EQ(obs.size(), 3u) << "the handed-out list is untouched";

  ASSERT_TRUE(w->Write("dropped"));
  w->Reset();
  EXPECT_EQ(w->Len(), 0u);
  auto after_reset = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(after_reset->Groups[0]->Observations.empty());
}

}  // namespace
}  // namespace mv::output
