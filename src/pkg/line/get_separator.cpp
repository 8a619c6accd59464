/*
 * Falls through the choices in order: the shared plain splitter, a buffered framer, then a regex
 * framer. Only the plain splitter is one object for all callers; the other two are newly made on
 * each call.
 */
#include "pkg/line/get_separator.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/log/log.h"

namespace mv::line {

std::shared_ptr<Separator> GetSeparator(std::string_view pattern, bool buffered, bool is_auto,
                                        BufferedOptions options) {
  if (pattern.empty() && !is_auto) return SharedNoOp();

  const char* disabled = std::getenv(kDisableBufferedEnv);
  bool buffering_off = disabled != nullptr && disabled[0] != '\0';
  if (!buffering_off && buffered) {
    auto sep = newBufferedSeparator(pattern, kFlushInterval, kMaxLine, is_auto, std::move(options));
    if (!sep) {
      log::Error("Invalid regex %v, fall back to default separator", pattern);
      return SharedNoOp();
    }
    return std::shared_ptr<Separator>(std::move(*sep));
  }

  // An empty pattern gets here only with is_auto set and buffering off.
  if (pattern.empty()) return SharedNoOp();
  auto re = NewRegex(pattern);
  if (!re) return SharedNoOp();
  return std::shared_ptr<Separator>(std::move(*re));
}

}  // namespace mv::line
