// Framer selection: which framer an input cuts its chunks with.
//
// Called once per input when it is built. The file tailer asks with buffering on (and its
// auto-detection flag); the command and demo tailers ask with buffering off. Setting
// "MV_DISABLE_BUFFERED_SEPARATOR" to any non-empty value gives unbuffered framing to inputs built
// afterwards. Safe to call from any task.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/line/buffered_separator.h"
#include "pkg/line/separator.h"

namespace mv::line {

inline constexpr const char* kDisableBufferedEnv = "MV_DISABLE_BUFFERED_SEPARATOR";

// Never fails: a pattern that does not compile gives the shared plain splitter (with an error
// line when buffering was asked for). `options` reach the buffered framer only.
std::shared_ptr<Separator> GetSeparator(std::string_view pattern, bool buffered, bool is_auto,
                                        BufferedOptions options = {});

}  // namespace mv::line
