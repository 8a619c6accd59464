// Feeds the lines of arbitrary bytes to one parser and checks that every line
// is counted exactly once and that templates keep their line's token count.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "internal/cluster/algo/drain/drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parser = mv::drain::NewLogParser();
  std::map<uint64_t, int64_t> counts;
  int64_t lines = 0;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? nl : nl - start);
    auto r = parser->Parse({}, line);
    if (!r) std::abort();
    if (r->cluster->Tokens.size() != mv::drain::detail::Fields(line).size()) std::abort();
    counts[r->cluster->ID] = r->cluster->Count.load();
    ++lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  int64_t total = 0;
  for (const auto& [id, n] : counts) total += n;
  if (total != lines || counts.size() != parser->size()) std::abort();
  return 0;
}
