// The buffered multi-line framer: joins the lines of one record across chunks.
//
// The file tailer gets it when a source has a "line_pattern" or "auto_detect_line_pattern". It
// keeps the last record of every chunk back, since more of its lines may come with the next
// chunk, and releases it when the next record start arrives, when it reaches the line cap, or
// when a call finds it older than the flush interval. Record starts are found either by the line
// pattern (tied as a whole to the start of a line) or, in auto mode, at the beginning of each line
// on which the timestamp scanner finds a timestamp.
//
// A record has at most `max_line` lines: a longer one is cut into records of `max_line` lines
// (the last one shorter). Chunks are whole lines, as the file tailer hands them over, and the
// records do not depend on where the chunks were cut (only the age check, which reads the clock,
// releases a record early).
//
// There is no timer: the caller calls `Process` again, with an empty chunk when no data came, and
// the age is tested there. `Flush` hands out the held record when the input stops.
//
// One framer is used by one task and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "pkg/line/separator.h"
#include "pkg/regexext/dateparse/dateparse.h"
#include "re2/re2.h"

namespace mv::line {

using SteadyTime = base::SteadyTime;
// Finds every timestamp of a text, in the order of the text (auto mode's record starts).
using TimestampFinder = std::function<std::vector<dateparse::TimestampLex>(std::string_view)>;

struct BufferedOptions {
  // Where the age of the held record is read; tests pass a FakeClock. Null: the real clock.
  base::Clock* clock = nullptr;
  TimestampFinder finder;  // empty: dateparse::ParseAny
};

class BufferedSeparator : public Separator {
 public:
  std::vector<std::string> Process(std::string_view chunk) override;
  std::vector<std::string> Flush() override;

  // What is held (for tests and trace lines).
  const std::string& buffer() const { return buffer_; }
  int64_t bufferedLineCount() const { return buffered_line_count_; }
  bool isAuto() const { return is_auto_; }

 private:
  friend base::Result<std::unique_ptr<BufferedSeparator>> newBufferedSeparator(
      std::string_view pattern, std::chrono::nanoseconds flush_interval, int64_t max_line,
      bool is_auto, BufferedOptions options);

  BufferedSeparator(std::unique_ptr<RE2> re, std::chrono::nanoseconds flush_interval,
                    int64_t max_line, bool is_auto, BufferedOptions options);

  std::vector<std::string> ProcessWithAuto(std::string_view chunk, SteadyTime now);
  // Adds one line to the held record or to `records`; `start` says whether it opens a record.
  void Take(std::string_view line, bool start, std::vector<std::string>& records, SteadyTime now);
  // Moves the held record to `records`.
  void Release(std::vector<std::string>& records, bool flushed);
  // Ends a call: the age check of the held record and the finishing of the records.
  std::vector<std::string> Finish(std::vector<std::string> records, SteadyTime now);
  void reset(bool flushed);
  bool TimedOut(SteadyTime now) const;
  void TraceKeep(SteadyTime now) const;

  std::unique_ptr<RE2> re_;
  std::chrono::nanoseconds flush_interval_;
  SteadyTime last_flush_;
  int64_t max_line_;
  std::string buffer_;
  int64_t buffered_line_count_ = 0;
  // The last record was cut at the line cap: a continuation line opens its next piece instead of
  // standing alone.
  bool continuing_ = false;
  bool is_auto_;
  base::Clock* clock_;
  TimestampFinder finder_;
};

// Builds the framer. The pattern is compiled in auto mode too (an empty pattern matches every
// line), so a pattern that does not compile fails the construction in either mode.
base::Result<std::unique_ptr<BufferedSeparator>> newBufferedSeparator(
    std::string_view pattern, std::chrono::nanoseconds flush_interval, int64_t max_line,
    bool is_auto, BufferedOptions options = {});

// Appends `lines` to `target`, with "\n" before each line when both it and the target so far are
// non-empty.
void extend(std::string& target, const std::vector<std::string_view>& lines);

// The places of the lines that `re` matches at their start, ascending.
std::vector<size_t> match(const RE2& re, const std::vector<std::string_view>& lines);

// Like formatLines for whole records: blank records are dropped, and a record that does not end
// with "\n" gets one.
std::vector<std::string> formatLinesConditional(std::vector<std::string> records);

}  // namespace mv::line
