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
  // In place: the records are the framer's own, so they are finished instead of copied.
  size_t kept = 0;
  for (std::string& record : records) {
    if (IsBlank(record)) continue;
    if (record.back() != '\n') record.append(kRecordSeparator);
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
  if (log::TraceOn()) log::Trace("reset buffer, flushed: %v", flushed);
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
  SteadyTime now = clock_->SteadyNow();
  if (is_auto_) return ProcessWithAuto(chunk, now);

  std::vector<std::string> records;
  if (log::TraceOn()) {
    std::vector<std::string_view> lines = NonEmptyLines(chunk);
    log::Trace("matches %v", match(*re_, lines));
    for (size_t i = 0; i < lines.size(); ++i) log::Trace("input lines[%d]: <%q>", i, lines[i]);
  }
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) nl = chunk.size();
    if (nl > pos) {
      std::string_view line = chunk.substr(pos, nl - pos);
      Take(line, MatchesAtStart(*re_, line), records, now);
    }
    pos = nl + 1;
  }
  return Finish(std::move(records), now);
}

std::vector<std::string> BufferedSeparator::ProcessWithAuto(std::string_view chunk,
                                                            SteadyTime now) {
  // Blank lines go before the scan; every other line keeps its own "\n".
  std::string text;
  text.reserve(chunk.size() + 1);
  for (size_t pos = 0; pos < chunk.size();) {
    size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) nl = chunk.size();
    std::string_view line = chunk.substr(pos, nl - pos);
    if (!IsBlank(line)) {
      text.append(line);
      text.append(kRecordSeparator);
    }
    pos = nl + 1;
  }
  if (text.empty()) return Finish({}, now);

  std::vector<dateparse::TimestampLex> finds = finder_(text);
  if (log::TraceOn()) {
    log::Trace("input lines: <%q>", text);
    log::Trace("matches %+v", finds);
  }

  // A record starts at the beginning of the line of its timestamp, so that what stands before
  // the timestamp on that line (a level, a thread name) stays with it. Further timestamps on a
  // line open nothing. Offsets are trusted only as far as they stay in order inside the text.
  std::string_view all(text);
  std::vector<size_t> starts;
  starts.reserve(finds.size());
  for (const auto& f : finds) {
    if (f.Ts < 0) continue;
    size_t ts = std::min(static_cast<size_t>(f.Ts), all.size());
    size_t nl = ts == 0 ? std::string_view::npos : all.rfind('\n', ts - 1);
    size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    if (starts.empty() || line_start > starts.back()) starts.push_back(line_start);
  }

  std::vector<std::string> records;
  size_t next = 0;  // the first start not yet reached
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos) + 1;  // every line of the text ends with "\n"
    bool start = next < starts.size() && starts[next] == pos;
    if (start) ++next;
    Take(all.substr(pos, end - pos), start, records, now);
    pos = end;
  }
  return Finish(std::move(records), now);
}

void BufferedSeparator::Take(std::string_view line, bool start, std::vector<std::string>& records,
                             SteadyTime now) {
  if (start) {
    if (!buffer_.empty()) Release(records, false);
    continuing_ = false;
  } else if (buffer_.empty() && !continuing_) {
    // Nothing is known of the record this line belongs to: it stands alone.
    records.emplace_back(line);
    return;
  }
  if (buffer_.empty()) {
    last_flush_ = now;  // the age of the held record counts from here
  } else if (!is_auto_) {
    buffer_.append(kRecordSeparator);  // auto-mode lines bring their own
  }
  buffer_.append(line);
  // A record never grows past the line cap, however its lines came in: the lines that reach the
  // cap make one record and the next line of the same record opens the next piece.
  if (++buffered_line_count_ >= max_line_) {
    if (log::TraceOn()) log::Trace("separator buffer overflow: %d", buffered_line_count_);
    Release(records, true);
    continuing_ = true;
  }
}

void BufferedSeparator::Release(std::vector<std::string>& records, bool flushed) {
  records.push_back(std::move(buffer_));
  reset(flushed);
}

std::vector<std::string> BufferedSeparator::Finish(std::vector<std::string> records,
                                                   SteadyTime now) {
  if (buffer_.empty()) {
    last_flush_ = now;
  } else if (TimedOut(now)) {
    Release(records, true);
    continuing_ = false;
  } else {
    TraceKeep(now);
  }
  return formatLinesConditional(std::move(records));
}

std::vector<std::string> BufferedSeparator::Flush() {
  continuing_ = false;
  if (buffer_.empty()) return {};
  std::vector<std::string> records;
  Release(records, true);
  return formatLinesConditional(std::move(records));
}

}  // namespace mv::line
