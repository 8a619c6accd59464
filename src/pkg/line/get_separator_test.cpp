/*
 * Drives GetSeparator through its flags, patterns and environment variable, and tells the outcome
 * from the object's identity and dynamic type. The fixture swaps in a writer that keeps log lines,
 * so tests can also check which errors and trace lines a choice produced. The environment
 * variable, writer, trace files and level outlive a test, so they are put back after each one.
 */
#include "pkg/line/get_separator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace mv::line {
namespace {

enum class Kind { kSharedNoOp, kRegex, kBuffered, kBufferedAuto };

// The plain splitter is recognised by address, not type: a NoOp other than the shared one would
// reach ADD_FAILURE. The value returned after that failure only satisfies the signature.
Kind KindOf(const std::shared_ptr<Separator>& sep) {
  if (sep.get() == SharedNoOp().get()) return Kind::kSharedNoOp;
  if (dynamic_cast<Regex*>(sep.get()) != nullptr) return Kind::kRegex;
  auto* b = dynamic_cast<BufferedSeparator*>(sep.get());
  if (b != nullptr) return b->isAuto() ? Kind::kBufferedAuto : Kind::kBuffered;
  ADD_FAILURE() << "unknown separator";
  return Kind::kSharedNoOp;
}

// Keeps the lines the logger writes.
class CaptureWriter : public log::Writer {
 public:
  // Stores a copy, since the view need not outlive the call.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;

  // Lines of the given level word ("ERROR", "DEBUG"), with the message part only.
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // time, level, caller, message
      std::vector<std::string> fields;
      // Only the first three tabs split the line, so a message may itself contain tabs. A line
      // with fewer tabs yields fewer than three fields and is skipped.
      size_t start = 0;
      for (int k = 0; k < 3; ++k) {
        size_t tab = l.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(l.substr(start, tab - start));
        start = tab + 1;
      }
      if (fields.size() == 3 && fields[1] == level) {
        std::string msg = l.substr(start);
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        // Caller and message are joined by one space, so a result reads
        // "line/get_separator.cpp:... Invalid regex ...". The tests match its start and end
        // separately.
        out.push_back(fields[2] + " " + msg);
      }
    }
    return out;
  }
};

class GetSeparatorTest : public testing::Test {
 protected:
  // Clears the variable first, so a value inherited from the shell cannot change the expected
  // choices.
  void SetUp() override {
    unsetenv(kDisableBufferedEnv);
    writer_ = std::make_shared<CaptureWriter>();
    log::SetWriterForTest(writer_);
  }
  void TearDown() override {
    unsetenv(kDisableBufferedEnv);
    log::SetWriterForTest(nullptr);
    log::SetTraceFilesForTest("");
    log::SetLevelWithName("info");
  }
  std::vector<std::string> Errors() const { return writer_->Messages("ERROR"); }
  std::shared_ptr<CaptureWriter> writer_;
};

// The variable is set before each call because GetSeparator reads it every time. Pattern, buffered
// and is_auto vary together with it, to show which one wins.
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
  // Falling back to plain lines for want of a pattern, or because buffering is off, is not an
  // error and must log none.
  EXPECT_TRUE(Errors().empty());
}

// "(" is an unclosed group. With buffering asked for, the fallback logs one error and still splits
// lines; without it, the same fallback is silent.
TEST_F(GetSeparatorTest, BadPatternFallsBackToPlainLines) {
  auto file_input = GetSeparator("(", true, true);
  EXPECT_EQ(KindOf(file_input), Kind::kSharedNoOp);
  EXPECT_THAT(Errors(),
              testing::ElementsAre(testing::AllOf(
                  testing::StartsWith("line/get_separator.cpp:"),
                  testing::EndsWith(" Invalid regex (, fall back to default separator"))));
  EXPECT_EQ(file_input->Process("a\nb\n"), (std::vector<std::string>{"a\n", "b\n"}));

  // Drops the error from the first half, so the last check sees only the unbuffered call.
  writer_->lines.clear();
  EXPECT_EQ(KindOf(GetSeparator("(", false, false)), Kind::kSharedNoOp);
  EXPECT_TRUE(Errors().empty());
}

// Each buffered input gets a framer of its own: a record held for one source must never
// surface in another's records.
TEST_F(GetSeparatorTest, BufferedFramersAreNotShared) {
  auto a = GetSeparator("\\d{4}", true, false);
  auto b = GetSeparator("\\d{4}", true, false);
  EXPECT_NE(a.get(), b.get());
  // Nothing comes out yet: a record stays open until a later line starts the next one or Flush
  // ends it. Both framers therefore hold a record at once, and shared state would show up in the
  // flushes below.
  EXPECT_TRUE(a->Process("2021 a\n").empty());
  EXPECT_TRUE(b->Process("2021 b\n").empty());
  EXPECT_EQ(a->Flush(), std::vector<std::string>{"2021 a\n"});
  EXPECT_EQ(b->Flush(), std::vector<std::string>{"2021 b\n"});
}

// Trace lines are selected by the framer's source file.
TEST_F(GetSeparatorTest, TraceLinesFollowTheTracedFiles) {
  // Trace lines are looked for under the DEBUG level.
  log::SetLevelWithName("debug");
  auto run = [] {
    GetSeparator("\\d{4}", true, false)->Process("2021 a\nat\n2021 b\n");
    SharedNoOp()->Process("x\n");
  };
  auto has = [this](std::string_view text) {
    for (const auto& m : writer_->Messages("DEBUG")) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };

  log::SetTraceFilesForTest("pkg/line/buffered_separator");
  run();
  EXPECT_TRUE(has("buffered_separator.cpp"));
  // The chunk's lines are "2021 a", "at" and "2021 b"; \d{4} matches at the start of indexes 0 and
  // 2, and "at" at index 1 continues the first record.
  EXPECT_TRUE(has("matches [0 2]"));
  EXPECT_TRUE(has("input lines[1]: <\"at\">"));
  EXPECT_FALSE(has("noop process lines"));

  writer_->lines.clear();
  // Now the plain splitter's file is selected; run() drives both framers again, so the same calls
  // give different trace output.
  log::SetTraceFilesForTest("pkg/line/separator");
  run();
  // "x\n" splits into "x" and an empty piece after the newline. The empty one is dropped before
  // formatting, so the only record is "x\n".
  EXPECT_TRUE(has("noop process lines<[\"x\" \"\"]>"));
  EXPECT_TRUE(has("formatted lines[0]: <\"x\\n\">"));
}

}  // namespace
}  // namespace mv::line
