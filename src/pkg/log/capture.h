// A log writer that keeps every line in memory, for tests that check what was logged.
// Install it with SetWriterForTest; Text() may be called while other threads log.
#pragma once

#include <memory>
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

// Captures every line, trace lines of every file included, while it lives; `Release` (or the
// end of its life) puts the previous writer back and returns to info level without tracing.
class TraceCapture {
 public:
  TraceCapture() : lines_(std::make_shared<CapturedLines>()), old_(SetWriterForTest(lines_)) {
    SetLevelWithName("debug");
    SetTraceFilesForTest("*");
  }
  ~TraceCapture() { Release(); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  void Release() {
    if (released_) return;
    released_ = true;
    SetTraceFilesForTest("");
    SetLevelWithName("info");
    SetWriterForTest(old_);
  }
  // What was logged so far; still readable after `Release`.
  std::string Text() { return lines_->Text(); }

 private:
  std::shared_ptr<CapturedLines> lines_;
  std::shared_ptr<Writer> old_;
  bool released_ = false;
};

}  // namespace mv::log
