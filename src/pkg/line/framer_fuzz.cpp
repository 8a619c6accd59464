// Whatever the bytes and however they are cut into chunks, every framer hands out every
// non-blank line exactly once and in order, and never reads outside its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/clock.h"
#include "pkg/line/buffered_separator.h"
#include "pkg/line/separator.h"

namespace {

std::string NonBlankLines(std::string_view text) {
  std::string out;
  for (std::string_view line : mv::line::SplitLines(text)) {
    if (mv::line::IsBlank(line)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: chunk length step; the rest is the stream.
  size_t step = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> chunks;
  for (size_t i = 0; i < stream.size(); i += step) chunks.push_back(stream.substr(i, step));

  // Each chunk ends a line, as the file tailer's chunks do.
  std::string lines;
  for (std::string_view c : chunks) {
    lines.append(c);
    lines += '\n';
  }
  const std::string want = NonBlankLines(lines);

  // Built once: after Flush a buffered framer holds nothing, as when it was new, and chunks of at
  // most 64 bytes never make the pattern framer give up.
  static mv::base::FakeClock clock;
  static auto pattern =
      mv::line::newBufferedSeparator("\\d", mv::line::kFlushInterval, 3, false, {&clock, {}});
  static auto automode =
      mv::line::newBufferedSeparator("", mv::line::kFlushInterval, 3, true, {&clock, {}});
  static auto re = mv::line::NewRegex("\\d");
  Check(pattern.has_value() && automode.has_value() && re.has_value());
  static mv::line::NoOp noop;
  mv::line::Separator* framers[] = {&noop, pattern->get(), automode->get()};
  for (mv::line::Separator* sep : framers) {
    std::string got;
    for (size_t i = 0; i < chunks.size(); ++i) {
      for (const auto& r : sep->Process(chunks[i])) {
        Check(!r.empty() && r.back() == '\n');
        got += r;
      }
      if (i % 3 == 2) clock.Advance(std::chrono::milliseconds(600));
    }
    for (const auto& r : sep->Flush()) got += r;
    Check(NonBlankLines(got) == want);
  }

  for (std::string_view c : chunks) {
    std::string joined;
    for (const auto& r : (*re)->Process(c)) joined += r + "\n";
    std::string chunk(c);
    if (chunk.empty() || chunk.back() != '\n') chunk += '\n';
    Check(joined == chunk || joined + "\n" == chunk || c.empty());
  }
  return 0;
}
