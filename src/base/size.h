// Sizes written by users with decimal units ("10", "1.5k", "20 MB", "1gib", "3Tb").
//
// A number with an optional fraction, an optional blank, an optional unit letter k, m, g, t or p
// in either case (powers of 1000; an "i" does not make it binary), an optional "i" and an
// optional "b". Anything else fails with "invalid size: '<text>'". Pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace mv::base {

// The size in bytes, rounded down to a whole byte.
Result<uint64_t> ParseSize(std::string_view text);

}  // namespace mv::base
