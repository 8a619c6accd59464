// Arbitrary bytes through the text parsers and the formatter: no crash, no sanitizer report,
// and the round trips that must hold do hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/size.h"
#include "base/sprintf.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a format text, with arguments of every kind.
  std::vector<int> list{1, 2};
  std::string out = mv::base::Sprintf(text, 42, "str", 1.5, true, list, std::chrono::seconds(3),
                                      nullptr, -7LL, 'c');
  (void)out;

  if (auto d = mv::base::ParseDuration(text)) {
    std::string formatted = mv::base::FormatDuration(*d);
    auto back = mv::base::ParseDuration(formatted);
    if (!back || *back != *d) std::abort();
  }
  (void)mv::base::ParseSize(text);

  std::string_view trimmed = mv::base::TrimSpace(text);
  if (trimmed.size() > text.size()) std::abort();
  if (mv::base::TrimSpace(trimmed) != trimmed) std::abort();
  auto parts = mv::base::Split(text, ",");
  if (mv::base::Join(parts, ",") != text) std::abort();

  std::string quoted = mv::base::Quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  std::string json = mv::base::JsonQuote(text);
  for (char c : json) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  return 0;
}
