// The Loghub lines as shared raw bytes and as logs, for the benchmarks that feed log processors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/ilog/message.h"
#include "loghub_lines.h"

namespace mv::bench {

// Every Loghub line as shared bytes, made once per process.
inline const std::vector<ilog::Bytes>& LoghubRaws() {
  static const std::vector<ilog::Bytes> raws = [] {
    std::vector<ilog::Bytes> out;
    for (const auto& l : LoghubLines()) out.push_back(ilog::MakeBytes(std::string(l)));
    return out;
  }();
  return raws;
}

// A fresh log of `raw` under the group id `source`, as the router makes one.
inline ilog::LogPtr LogOf(const ilog::Bytes& raw, const char* source) {
  auto log = std::make_shared<ilog::Log>();
  log->SourceID = source;
  log->RawData = raw;
  return log;
}

}  // namespace mv::bench
