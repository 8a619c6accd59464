// Latency trace lines for the store's operations.
//
// A `Track` notes the start time when made and, on `Done`, writes the trace
// line "Operation:<name> latency:<ms>ms success:<bool> <extra>" (or, without
// a status, the line without "success"). The extra text is built only when
// tracing is on. Not shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/log/log.h"

namespace mv::mvtsdb {

class Track {
 public:
  Track(std::string_view name, std::function<std::string()> extra)
      : name_(name), extra_(std::move(extra)), start_(std::chrono::steady_clock::now()) {}

  void Done(const base::Status& st) { Write(st ? "true" : "false"); }
  template <typename T>
  void Done(const base::Result<T>& r) {
    Write(r ? "true" : "false");
  }
  void Done() { Write(nullptr); }

 private:
  void Write(const char* success) {
    if (!log::TraceOn()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    std::string line = "Operation:" + name_ + " latency:" + std::to_string(ms) + "ms ";
    if (success != nullptr) line += std::string("success:") + success + " ";
    line += extra_();
    log::Trace("%s", line);
  }

  std::string name_;
  std::function<std::string()> extra_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace mv::mvtsdb
