#include "pkg/line/get_separator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/line/trace.h"

namespace mv::line {
namespace {

enum class Kind { kSharedNoOp, kRegex, kBuffered, kBufferedAuto };

Kind KindOf(const std::shared_ptr<Separator>& sep) {
  if (sep.get() == SharedNoOp().get()) return Kind::kSharedNoOp;
  if (dynamic_cast<Regex*>(sep.get()) != nullptr) return Kind::kRegex;
  auto* b = dynamic_cast<BufferedSeparator*>(sep.get());
  if (b != nullptr) return b->isAuto() ? Kind::kBufferedAuto : Kind::kBuffered;
  ADD_FAILURE() << "unknown separator";
  return Kind::kSharedNoOp;
}

class GetSeparatorTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kDisableBufferedEnv);
    SetLogSink([this](LogLevel level, std::string_view, std::string_view text) {
      if (level == LogLevel::kError) errors_.emplace_back(text);
    });
  }
  void TearDown() override {
    unsetenv(kDisableBufferedEnv);
    SetLogSink({});
  }
  std::vector<std::string> errors_;
};

TEST_F(GetSeparatorTest, Choice) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string pattern;
    bool buffered;
    bool is_auto;
    Kind want;
  };
  const Case cases[] = {
      {nullptr, "", true, false, Kind::kSharedNoOp},
      {"1", "", true, false, Kind::kSharedNoOp},
      {nullptr, "", false, false, Kind::kSharedNoOp},
      {nullptr, "\\d{4}", true, false, Kind::kBuffered},
      {nullptr, "", true, true, Kind::kBufferedAuto},
      {nullptr, "\\d{4}", true, true, Kind::kBufferedAuto},
      {"", "\\d{4}", true, true, Kind::kBufferedAuto},  // empty counts as unset
      {"yes", "", true, true, Kind::kSharedNoOp},       // auto detection off
      {"yes", "\\d{4}", true, true, Kind::kRegex},
      {nullptr, "\\d{4}", false, false, Kind::kRegex},
      {nullptr, "", false, true, Kind::kSharedNoOp},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv(kDisableBufferedEnv, c.env, 1);
    } else {
      unsetenv(kDisableBufferedEnv);
    }
    EXPECT_EQ(KindOf(GetSeparator(c.pattern, c.buffered, c.is_auto)), c.want)
        << "env " << (c.env ? c.env : "unset") << " pattern " << c.pattern << " buffered "
        << c.buffered << " auto " << c.is_auto;
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(GetSeparatorTest, BadPatternFallsBackToPlainLines) {
  auto file_input = GetSeparator("(", true, true);
  EXPECT_EQ(KindOf(file_input), Kind::kSharedNoOp);
  EXPECT_EQ(errors_, std::vector<std::string>{"Invalid regex (, fall back to default separator"});
  EXPECT_EQ(file_input->Process("a\nb\n"), (std::vector<std::string>{"a\n", "b\n"}));

  errors_.clear();
  EXPECT_EQ(KindOf(GetSeparator("(", false, false)), Kind::kSharedNoOp);
  EXPECT_TRUE(errors_.empty());
}

// Each buffered input gets a framer of its own: a record held for one source must never
// surface in another's records.
TEST_F(GetSeparatorTest, BufferedFramersAreNotShared) {
  auto a = GetSeparator("\\d{4}", true, false);
  auto b = GetSeparator("\\d{4}", true, false);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a->Process("2021 a\n").empty());
  EXPECT_TRUE(b->Process("2021 b\n").empty());
  EXPECT_EQ(a->Flush(), std::vector<std::string>{"2021 a\n"});
  EXPECT_EQ(b->Flush(), std::vector<std::string>{"2021 b\n"});
}

// Trace lines are built only while someone listens; with a listener they name their file.
TEST_F(GetSeparatorTest, TraceLinesNameTheirFile) {
  std::vector<std::string> files;
  SetLogSink([&files](LogLevel level, std::string_view file, std::string_view) {
    if (level == LogLevel::kTrace) files.emplace_back(file);
  });
  GetSeparator("\\d{4}", true, false)->Process("2021 a\nat\n2021 b\n");
  SharedNoOp()->Process("x\n");
  bool buffered = false, plain = false;
  for (const auto& f : files) {
    buffered |= f == "pkg/line/buffered_separator";
    plain |= f == "pkg/line/separator";
  }
  EXPECT_TRUE(buffered);
  EXPECT_TRUE(plain);
}

}  // namespace
}  // namespace mv::line
