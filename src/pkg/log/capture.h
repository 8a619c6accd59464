// A log writer that keeps every line in memory, for tests that check what was logged.
// Install it with SetWriterForTest; Text() may be called while other threads log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace mv::log {

class CapturedLines : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace mv::log
