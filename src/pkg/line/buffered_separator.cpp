#include "pkg/line/buffered_separator.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pkg/log/log.h"

namespace mv::line {

namespace {

// Monotonic readings have no calendar meaning; trace lines show them as time since the clock's
// epoch.
std::chrono::nanoseconds Reading(SteadyTime t) { return t.time_since_epoch(); }

std::vector<std::string_view> NonEmptyLines(std::string_view chunk) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < chunk.size()) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) nl = chunk.size();
    if (nl > start) lines.push_back(chunk.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// formatLines for records the framer already owns: finishes them in place instead of copying.
std::vector<std::string> FinishRecords(std::vector<std::string> records) {
  size_t kept = 0;
  for (std::string& record : records) {
    if (IsBlank(record)) continue;
    record.append(kRecordSeparator);
    if (&records[kept] != &record) records[kept] = std::move(record);
    ++kept;
  }
  records.resize(kept);
  if (log::TraceOn()) {
    for (size_t i = 0; i < records.size(); ++i) {
      log::Trace("formatted lines[%d]: <%q>", i, records[i]);
    }
  }
  return records;
}

}  // namespace

void extend(std::string& target, const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (!target.empty()) target.append(kRecordSeparator);
    target.append(line);
  }
}

std::vector<size_t> match(const RE2& re, const std::vector<std::string_view>& lines) {
  std::vector<size_t> places;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (MatchesAtStart(re, lines[i])) places.push_back(i);
  }
  return places;
}

std::vector<std::string> formatLinesConditional(std::vector<std::string> records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (std::string& record : records) {
    if (IsBlank(record)) continue;
    if (record.back() != '\n') record.append(kRecordSeparator);
    out.push_back(std::move(record));
  }
  if (log::TraceOn()) {
    for (size_t i = 0; i < out.size(); ++i) {
      log::Trace("formatted lines[%d]: <%q>", i, out[i]);
    }
  }
  return out;
}

base::Result<std::unique_ptr<BufferedSeparator>> newBufferedSeparator(
    std::string_view pattern, std::chrono::nanoseconds flush_interval, int64_t max_line,
    bool is_auto, BufferedOptions options) {
  auto re = CompileLinePattern(pattern);
  if (!re) return base::Fail(re.error());
  return std::unique_ptr<BufferedSeparator>(
      new BufferedSeparator(std::move(*re), flush_interval, max_line, is_auto, std::move(options)));
}

BufferedSeparator::BufferedSeparator(std::unique_ptr<RE2> re,
                                     std::chrono::nanoseconds flush_interval, int64_t max_line,
                                     bool is_auto, BufferedOptions options)
    : re_(std::move(re)),
      flush_interval_(flush_interval),
      max_line_(max_line),
      is_auto_(is_auto),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      finder_(std::move(options.finder)) {
  if (!finder_) {
    finder_ = [](std::string_view text) { return dateparse::ParseAny(text, false); };
  }
  last_flush_ = clock_->SteadyNow();
}

void BufferedSeparator::reset(bool flushed) {
  log::Trace("reset buffer, flushed: %v", flushed);
  buffer_.clear();
  buffered_line_count_ = 0;
  if (flushed) last_flush_ = clock_->SteadyNow();
}

bool BufferedSeparator::TimedOut(SteadyTime now) const {
  if (last_flush_ + flush_interval_ >= now) return false;
  if (log::TraceOn()) {
    log::Trace("separator timed out, now: %v, lastFlush: %v, timeout: %v", Reading(now),
               Reading(last_flush_), flush_interval_);
  }
  return true;
}

void BufferedSeparator::TraceKeep(SteadyTime now) const {
  if (!log::TraceOn()) return;
  log::Trace("keep buffer <%q>, now: %v, lastFlush: %v", buffer_, Reading(now),
             Reading(last_flush_));
}

std::vector<std::string> BufferedSeparator::Process(std::string_view chunk) {
  if (buffer_.empty() && chunk.empty()) {
    reset(true);
    return {};
  }
  std::vector<std::string_view> lines = NonEmptyLines(chunk);
  if (is_auto_) return ProcessWithAuto(lines);
  if (lines.empty()) return update({}, {});

  std::vector<size_t> starts = match(*re_, lines);
  if (log::TraceOn()) {
    log::Trace("matches %v", starts);
    for (size_t i = 0; i < lines.size(); ++i) log::Trace("input lines[%d]: <%q>", i, lines[i]);
  }
  if (starts.empty()) {
    if (!buffer_.empty()) return update({}, lines);
    last_flush_ = clock_->SteadyNow();
    return formatLines(lines);
  }

  std::vector<std::string> records;
  std::string first_line;  // storage for the held record put in front of the first line
  if (!buffer_.empty() && starts[0] != 0) {
    if (log::TraceOn()) {
      log::Trace("Insert buffer <%q> into start of lines[0]: <%q>", buffer_, lines[0]);
    }
    first_line = buffer_;
    first_line.append(kRecordSeparator);
    first_line.append(lines[0]);
    lines[0] = first_line;
    starts.insert(starts.begin(), 0);
    reset(false);
  } else if (!buffer_.empty()) {
    records.push_back(std::move(buffer_));
    reset(false);
  } else {
    for (size_t i = 0; i < starts[0]; ++i) records.emplace_back(lines[i]);
  }

  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    std::string record;
    extend(record, {lines.begin() + starts[k], lines.begin() + starts[k + 1]});
    records.push_back(std::move(record));
  }
  return update(std::move(records), {lines.begin() + starts.back(), lines.end()});
}

std::vector<std::string> BufferedSeparator::update(std::vector<std::string> records,
                                                   const std::vector<std::string_view>& new_lines) {
  SteadyTime now = clock_->SteadyNow();
  if (buffer_.empty()) last_flush_ = now;
  extend(buffer_, new_lines);
  buffered_line_count_ += static_cast<int64_t>(new_lines.size());

  if (buffered_line_count_ > max_line_) {
    if (log::TraceOn()) {
      log::Trace("separator buffer overflow: %d", buffered_line_count_);
    }
    std::string held = std::move(buffer_);
    reset(true);
    for (std::string_view piece : SplitLines(held)) records.emplace_back(piece);
  } else if (TimedOut(now)) {
    records.push_back(std::move(buffer_));
    reset(true);
  } else {
    TraceKeep(now);
  }
  return FinishRecords(std::move(records));
}

std::vector<std::string> BufferedSeparator::ProcessWithAuto(
    const std::vector<std::string_view>& lines) {
  if (lines.empty()) return updateWithAuto({}, "");

  std::vector<std::string> formatted = formatLines(lines);
  std::string text;
  for (const std::string& line : formatted) text += line;
  std::vector<dateparse::TimestampLex> finds = finder_(text);
  if (log::TraceOn()) {
    log::Trace("input lines: <%q>", text);
    log::Trace("matches %+v", finds);
  }

  // A record starts at the beginning of the line of its timestamp, so that what stands before
  // the timestamp on that line (a level, a thread name) stays with it. Timestamps on the line of
  // the current start open nothing. Offsets are trusted only as far as they stay in order inside
  // the text.
  std::string_view all(text);
  std::vector<size_t> starts;
  for (const auto& f : finds) {
    if (f.Ts < 0) continue;
    size_t ts = std::min(static_cast<size_t>(f.Ts), all.size());
    size_t nl = ts == 0 ? std::string_view::npos : all.rfind('\n', ts - 1);
    size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    if (starts.empty() || line_start > starts.back()) starts.push_back(line_start);
  }

  if (starts.empty()) {
    if (!buffer_.empty()) return updateWithAuto({}, text);
    last_flush_ = clock_->SteadyNow();
    return formatted;
  }

  size_t first = starts[0];
  std::vector<std::string> records;
  if (buffer_.empty() && first > 0) {
    // Whole lines before the first start: nothing is known of the record they belong to.
    for (std::string_view piece : SplitLines(all.substr(0, first))) records.emplace_back(piece);
  }
  if (!buffer_.empty()) {
    if (first > 0) {
      if (log::TraceOn()) {
        log::Trace("Insert buffer <%q> into start of lines: <%q>", buffer_, all.substr(0, first));
      }
      buffer_.append(all.substr(0, first));
    }
    records.push_back(std::move(buffer_));
    reset(false);
  }

  size_t current = first;
  for (size_t k = 1; k < starts.size(); ++k) {
    records.emplace_back(all.substr(current, starts[k] - current));
    current = starts[k];
  }
  return updateWithAuto(std::move(records), all.substr(current));
}

std::vector<std::string> BufferedSeparator::updateWithAuto(std::vector<std::string> records,
                                                           std::string_view new_text) {
  SteadyTime now = clock_->SteadyNow();
  if (buffer_.empty()) last_flush_ = now;
  buffer_.append(new_text);
  buffered_line_count_ += std::count(new_text.begin(), new_text.end(), '\n');

  if (buffered_line_count_ > max_line_) {
    if (log::TraceOn()) {
      log::Trace("separator buffer overflow: %d", buffered_line_count_);
    }
    records.push_back(std::move(buffer_));
    reset(true);
  } else if (TimedOut(now)) {
    records.push_back(std::move(buffer_));
    reset(true);
  } else {
    TraceKeep(now);
  }
  return formatLinesConditional(std::move(records));
}

std::vector<std::string> BufferedSeparator::Flush() {
  if (buffer_.empty()) return {};
  std::vector<std::string> records{std::move(buffer_)};
  reset(true);
  return formatLinesConditional(std::move(records));
}

}  // namespace mv::line
