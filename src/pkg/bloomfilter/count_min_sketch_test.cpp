/*
 * Checks the sketch against hand-computable shapes, hashes and cell positions, and against a map
 * of true counts. Tests build their sketches through one helper and then look at single cells as
 * well as estimates, so a change in hashing or column choice shows up even where estimates would
 * still agree. Failure cases also check that a refused merge or a cut stream leaves earlier counts
 * intact.
 */
#include "pkg/bloomfilter/count_min_sketch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

namespace mv::bloomfilter {
namespace {

// A refused pair records a failure and yields null instead of ending the test, so callers can
// assert on the pointer.
std::unique_ptr<CountMinSketch> Make(double eps, double delta) {
  auto s = NewCountMinSketch(eps, delta);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

TEST(CountMinSketchTest, Dimensions) {
  struct Case {
    double eps, delta;
    uint64_t width, depth;
  };
  // For the first case, e / 1e-5 = 271828.18 rounds up to 271829 and ln(1e6) = 13.8 rounds up to
  // 14. The last has ln(1 / 0.999) = 0.001, which still needs one row.
  const Case cases[] = {
      {1e-5, 1e-6, 271829, 14}, {1e-5, 1e-4, 271829, 10}, {0.01, 0.01, 272, 5},
      {1, 0.5, 3, 1},           {0.5, 0.999, 6, 1},
  };
  for (const auto& c : cases) {
    auto s = Make(c.eps, c.delta);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Width(), c.width) << c.eps;
    EXPECT_EQ(s->Depth(), c.depth) << c.delta;
    EXPECT_EQ(s->Epsilon(), c.eps);
    EXPECT_EQ(s->Delta(), c.delta);
  }
  // Covers both excluded ends of delta, NaN in either place, and an epsilon so small that the
  // width exceeds the cell limit.
  for (auto [eps, delta] : std::vector<std::pair<double, double>>{
           {0, 0.1}, {-1, 0.1}, {NAN, 0.1}, {0.1, 0}, {0.1, 1}, {0.1, NAN}, {1e-300, 0.1}}) {
    EXPECT_FALSE(NewCountMinSketch(eps, delta).has_value()) << eps << " " << delta;
  }
}

TEST(CountMinSketchTest, FnvCellsOfAbc) {
  struct Case {
    const char* in;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63bd4c8601b7beULL},
      {"abc", 0xd8dcca186bafadcbULL},
      {"foobar", 0x340d8765a4dda9c2ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1Hash64::Of(c.in), c.hash) << c.in;
    Fnv1Hash64 h;
    // Writing the first byte and the rest separately must give the one-shot digest. The clamp
    // keeps substr within range for the empty string.
    h.Write(std::string_view(c.in).substr(0, 1));
    h.Write(std::string_view(c.in).substr(std::min<size_t>(1, strlen(c.in))));
    EXPECT_EQ(h.Sum64(), c.hash) << c.in;
  }

  auto s = Make(1e-5, 1e-6);
  ASSERT_NE(s, nullptr);
  // The halves of the digest leave 99869 and 188976 modulo 271829. Row 1 is therefore 99869 +
  // 188976 - 271829 = 17016.
  EXPECT_EQ(s->Column("abc", 0), 99869u);
  EXPECT_EQ(s->Column("abc", 1), 17016u);
  EXPECT_EQ(s->Column("abc", 13), 110096u);
  s->Add("abc").Add("abc");
  // Column multiplies and divides while Add steps by addition; finding the counts at these
  // positions shows that the two agree.
  EXPECT_EQ(s->Cell(0, 99869), 2u);
  EXPECT_EQ(s->Cell(1, 17016), 2u);
  EXPECT_EQ(s->Cell(13, 110096), 2u);
  EXPECT_EQ(s->Count("abc"), 2u);
  EXPECT_EQ(s->Count("abd"), 0u);
}

TEST(CountMinSketchTest, Removals) {
  auto s = Make(0.01, 0.01);
  for (int i = 0; i < 5; ++i) s->Add("sig");
  struct Step {
    const char* op;
    uint64_t n;
    bool want;
    uint64_t count_after;
  };
  // The steps build on each other: 5 stays after the refused 6, then falls to 3 and to 0. Removing
  // 0 from 0 succeeds because the estimate is not below n, whereas removing all of 0 reports
  // false.
  const Step steps[] = {
      {"remove", 6, false, 5}, {"remove", 2, true, 3}, {"remove", 3, true, 0},
      {"remove", 0, true, 0},  {"all", 0, false, 0},
  };
  for (const auto& st : steps) {
    bool got = std::string_view(st.op) == "all" ? s->TestAndRemoveAll("sig")
                                                : s->TestAndRemove("sig", st.n);
    EXPECT_EQ(got, st.want) << st.op << " " << st.n;
    EXPECT_EQ(s->Count("sig"), st.count_after) << st.op << " " << st.n;
  }
  // The total counts additions only, so removals leave it alone.
  EXPECT_EQ(s->TotalCount(), 5u);

  for (int i = 0; i < 4; ++i) s->Add("other");
  EXPECT_TRUE(s->TestAndRemoveAll("other"));
  EXPECT_EQ(s->Count("other"), 0u);
  EXPECT_EQ(s->TotalCount(), 9u);
}

TEST(CountMinSketchTest, NeverUnderestimates) {
  auto s = Make(0.001, 0.01);
  // The fixed seed makes the same strings, and so the same collisions, on every run.
  std::mt19937 rng(7);
  std::map<std::string, uint64_t> truth;
  for (int i = 0; i < 20000; ++i) {
    std::string k = "k" + std::to_string(rng() % 3000);
    s->Add(k);
    ++truth[k];
  }
  int over_bound = 0;
  for (const auto& [k, n] : truth) {
    uint64_t est = s->Count(k);
    EXPECT_GE(est, n) << k;
    // The allowed error is 0.001 * 20000 = 20. The limit below tolerates 2% of the strings, twice
    // the delta of 0.01, which leaves room for chance.
    if (static_cast<double>(est - n) > 0.001 * 20000) ++over_bound;
  }
  // With probability 1 - delta per string the error stays within eps * N.
  EXPECT_LE(over_bound, static_cast<int>(truth.size() / 50));
}

TEST(CountMinSketchTest, MergeAndReset) {
  // The shapes are 2719 by 14, 2719 by 10 and 272 by 14, so each refused merge differs from the
  // first sketch in just one dimension.
  auto a = Make(1e-3, 1e-6);
  auto b = Make(1e-3, 1e-4);
  auto narrow = Make(1e-2, 1e-6);
  a->Add("x");
  auto st = a->Merge(*b);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "matrix depth must match");
  st = a->Merge(*narrow);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "matrix width must match");
  EXPECT_EQ(a->Count("x"), 1u);
  EXPECT_EQ(a->TotalCount(), 1u);

  auto c = Make(1e-3, 1e-6);
  c->Add("x").Add("y").Add("y");
  ASSERT_TRUE(a->Merge(*c).has_value());
  EXPECT_EQ(a->Count("x"), 2u);
  EXPECT_EQ(a->Count("y"), 2u);
  EXPECT_EQ(a->TotalCount(), 4u);

  a->Reset();
  EXPECT_EQ(a->Count("x"), 0u);
  EXPECT_EQ(a->TotalCount(), 0u);
  // Adding after the reset shows that the replaced matrix is usable and starts from zero.
  a->Add("x");
  EXPECT_EQ(a->Count("x"), 1u);
}

TEST(CountMinSketchTest, SerialisedForm) {
  auto s = Make(0.01, 0.01);
  s->Add("a").Add("b").Add("b");
  std::stringstream buf;
  auto n = s->WriteDataTo(buf);
  ASSERT_TRUE(n.has_value());
  // The 24-byte header and 1360 counters of 8 bytes make 10904 bytes.
  EXPECT_EQ(*n, 24 + 8 * 272 * 5);
  const std::string bytes = buf.str();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(*n));
  // The header is little-endian: the count sits at offset 16.
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 3);
  EXPECT_EQ(bytes.substr(17, 7), std::string(7, '\0'));

  auto copy = Make(0.01, 0.01);
  // This entry must vanish, since loading replaces the counters and does not add to them.
  copy->Add("stale");
  std::stringstream in(bytes);
  auto r = copy->ReadDataFrom(in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, *n);
  EXPECT_EQ(copy->TotalCount(), 3u);
  for (uint64_t row = 0; row < 5; ++row) {
    for (uint64_t col = 0; col < 272; ++col) {
      ASSERT_EQ(copy->Cell(row, col), s->Cell(row, col)) << row << "," << col;
    }
  }

  auto other = Make(0.02, 0.01);
  std::stringstream in2(bytes);
  auto bad = other->ReadDataFrom(in2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "expected cms values for epsilon 0.010000 and delta 0.010000");

  // A cut stream fails and leaves the sketch as it was.
  auto keep = Make(0.01, 0.01);
  keep->Add("kept");
  // The cuts fall before the header, inside delta, inside the count and one byte short of the full
  // matrix, so each read step fails once.
  for (size_t cut : {size_t{0}, size_t{12}, size_t{20}, bytes.size() - 1}) {
    std::stringstream short_in(bytes.substr(0, cut));
    EXPECT_FALSE(keep->ReadDataFrom(short_in).has_value()) << cut;
    EXPECT_EQ(keep->Count("kept"), 1u) << cut;
    EXPECT_EQ(keep->TotalCount(), 1u) << cut;
  }
}

TEST(CountMinSketchTest, CustomHash) {
  // A hash that sends everything to the same cells makes all strings share
  // one count.
  struct Constant : Hash64 {
    void Write(std::string_view) override {}
    // The lower half is 2 and the upper half 1, so with 28 columns the three rows use columns 2, 3
    // and 4 for every string.
    uint64_t Sum64() const override { return 0x0000000100000002ULL; }
    void Reset() override {}
  };
  auto s = Make(0.1, 0.1);
  s->SetHash(std::make_unique<Constant>());
  s->Add("a").Add("b");
  EXPECT_EQ(s->Count("zzz"), 2u);
  EXPECT_EQ(s->Column("q", 0), 2u);
  EXPECT_EQ(s->Column("q", 1), 3u);
}

}  // namespace
}  // namespace mv::bloomfilter
