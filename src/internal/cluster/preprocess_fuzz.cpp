// Runs both masking variants on arbitrary bytes and checks what every output
// must satisfy, and that the scanner's one-match replacement agrees with
// replacing each token where it was found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/cluster/preprocess.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckNormalised(const std::string& out, bool vtab_kept) {
  Check(out.find("**") == std::string::npos);
  Check(out.find("* *") == std::string::npos);
  Check(out.find("  ") == std::string::npos);
  Check(out.find_first_of("{}<>()\"'|,;.:[]-\t\n\r\f") == std::string::npos);
  if (!vtab_kept) Check(out.find('\v') == std::string::npos);
  Check(out.empty() || (out.front() != ' ' && out.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace mv::cluster;
  CheckNormalised(PreprocessV1Ragel(text), false);
  CheckNormalised(PreprocessV1(text), true);

  std::string scratch;
  std::string stage1 = detail::ReplaceDockerJSONLogChars(detail::ValidUTF8(text, scratch));
  auto spans = detail::ScanPatternTokens(stage1);
  std::vector<std::string> found;
  size_t end = 0;
  for (const auto& s : spans) {
    Check(s.len > 0 && s.pos >= end && s.pos + s.len <= stage1.size());
    end = s.pos + s.len;
    found.emplace_back(stage1.substr(s.pos, s.len));
  }
  Check(detail::ReplaceByOneMatch(found, stage1, "*") == detail::ReplaceSpans(stage1, spans, "*"));

  // The fused fast path must equal running the stage scanners one by one.
  std::string s(detail::TrimUnicodeSpace(detail::ReplaceSpans(stage1, spans, "*")));
  s = detail::ReplaceSpans(s, detail::ScanSpecialChars(s), " ");
  s = detail::ReplaceSpans(s, detail::ScanMultiSpace(s), " ");
  s = detail::ReplaceSpans(s, detail::ScanStars(s), "*");
  Check(std::string(detail::TrimUnicodeSpace(s)) == PreprocessV1Ragel(text));
  return 0;
}
