#include "pkg/exp/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::exp {
namespace {

constexpr size_t kBlock = PageText::kBlock;

// Text of `n` bytes that tells where each byte came from.
std::string Text(size_t n, char first) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// Values written one by one and sealed after each, as a page is written; then, in some cases,
// the text cut back to a length and written on. Every case must read back as the same writes
// into one string: whole blocks of one size, the last one shorter, nothing lost or repeated.
TEST(PageTextTest, BlocksHoldTheTextAsWritten) {
  struct Case {
    const char* name;
    std::vector<size_t> values;  // sizes, written and sealed in turn
    size_t cut = 0;              // when not 0: cut back to this length after the values
    std::vector<size_t> after;   // then written and sealed
  } cases[] = {
      {"empty", {}, 0, {}},
      {"less than a block", {10, 20}, 0, {}},
      {"exactly a block", {kBlock}, 0, {}},
      {"a block and a byte", {kBlock, 1}, 0, {}},
      {"values across blocks", {kBlock - 3, 7, kBlock, 2 * kBlock + 5, 1}, 0, {}},
      {"a value of many blocks", {5, 5 * kBlock + 17}, 0, {}},
      {"cut in the tail", {kBlock + 10, 30}, kBlock + 12, {4}},
      {"cut inside a block", {3 * kBlock + 10}, kBlock + 100, {kBlock, 2}},
      {"cut at a block's end", {3 * kBlock}, 2 * kBlock, {9}},
      {"cut to nothing", {2 * kBlock + 1}, 0, {kBlock + 1}},
  };
  for (const auto& c : cases) {
    // A room below a block is raised to a block.
    for (const size_t room : {size_t{0}, 3 * kBlock}) {
      PageText page(std::string(), room);
      std::string want;
      char next = 'A';
      const auto write = [&](size_t n) {
        const std::string t = Text(n, next++);
        page.tail() += t;
        want += t;
        page.Seal();
        EXPECT_EQ(page.size(), want.size()) << c.name;
        EXPECT_LT(page.tail().size(), kBlock) << c.name;
      };
      for (size_t n : c.values) write(n);
      if (c.cut != 0 || !c.after.empty()) {
        page.Truncate(c.cut);
        want.resize(c.cut);
        EXPECT_EQ(page.size(), c.cut) << c.name;
        EXPECT_EQ(page.Join(), want) << c.name;
        for (size_t n : c.after) write(n);
      }
      EXPECT_EQ(page.Join(), want) << c.name;
      const std::string tail = page.Finish();
      EXPECT_TRUE(tail.empty()) << c.name;
      EXPECT_GE(tail.capacity(), std::max(room, kBlock)) << c.name;
      EXPECT_EQ(page.size(), want.size()) << c.name;
      EXPECT_EQ(page.Join(), want) << c.name;
      std::string joined;
      for (size_t i = 0; i < page.BlockCount(); ++i) {
        const std::string_view b = page.Block(i);
        if (i + 1 < page.BlockCount()) {
          EXPECT_EQ(b.size(), kBlock) << c.name << " block " << i;
        } else {
          EXPECT_GT(b.size(), 0u) << c.name;
          EXPECT_LE(b.size(), kBlock) << c.name;
        }
        joined += page.TakeBlock(i);
        EXPECT_TRUE(page.Block(i).empty()) << c.name;
      }
      EXPECT_EQ(joined, want) << c.name;
    }
  }
}

// A page written into the tail that the last one gave back takes its room, whatever the last
// page left in it.
TEST(PageTextTest, ATailGivenBackIsWrittenAgain) {
  PageText first(std::string(), 2 * kBlock);
  first.tail() += Text(kBlock + 40, 'a');
  first.Seal();
  std::string tail = first.Finish();
  const char* room = tail.data();
  tail += "left over";
  PageText second(std::move(tail), 0);
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(second.tail().data(), room);
  second.tail() += "new";
  second.Finish();
  EXPECT_EQ(second.Join(), "new");
  EXPECT_EQ(first.TailPeak(), kBlock + 40);
}

}  // namespace
}  // namespace mv::exp
