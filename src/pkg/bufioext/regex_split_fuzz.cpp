// Whatever the pattern and the read sizes, the split never hands out bytes beyond the data, and
// the tokens of a scan that ends with its input give back the stream byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/bufioext/regex_split.h"
#include "pkg/bufioext/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t read = static_cast<uint8_t>(in[0]) % 16 + 1;
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl == std::string_view::npos ? 0 : nl);
  std::string stream(nl == std::string_view::npos ? in : in.substr(nl + 1));

  auto split = mv::bufioext::SplitLinesByRegexFunc(pattern);
  if (!split) return 0;
  mv::bufioext::Scanner sc(mv::bufioext::StringReader(stream, read));
  sc.Split(*split);
  sc.Buffer(8, 64);
  std::string joined;
  while (sc.Scan()) {
    if (sc.Token().empty()) std::abort();
    joined += sc.Token();
  }
  if (stream.compare(0, joined.size(), joined) != 0) std::abort();
  if (!sc.Err() && joined != stream) std::abort();
  return 0;
}
