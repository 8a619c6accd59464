// Gzip of a byte buffer in memory, used for raw-log archive files.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::compressext {

struct Gzipped {
  std::string bytes;
  // A failure keeps the bytes produced until then in `bytes`.
  base::Status status;
};

// One gzip member (RFC 1952) at deflate level 6, named "morvantis", stamped with the current Unix
// time, operating system "unknown".
Gzipped MakeGzip(std::string_view data);

}  // namespace mv::compressext
