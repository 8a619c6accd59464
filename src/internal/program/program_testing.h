// Helpers shared by this package's tests: a captured log, a scripted configuration source and
// waits bounded in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "internal/program/runner.h"
#include "pkg/log/log.h"

namespace mv::program::testing {

class CapturedLog : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    lines_.emplace_back(line);
    if (!hold_on_.empty() && line.find(hold_on_) != std::string_view::npos) {
      holding_ = true;
      cv_.wait(lock, [this] { return hold_on_.empty(); });
      holding_ = false;
    }
  }
  // Holds the task that writes a line containing `part` inside the write until `Let` is called,
  // so that a test can change the world while that task looks away.
  void HoldOn(std::string part) {
    std::lock_guard lock(mu_);
    hold_on_ = std::move(part);
  }
  bool Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Let() {
    std::lock_guard lock(mu_);
    hold_on_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string hold_on_;
  bool holding_ = false;
};

// Installs a captured log at debug level for the life of the object.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<CapturedLog>()) {
    prev_ = log::SetWriterForTest(log_);
    log::SetLevelWithName("debug");
  }
  ~LogCapture() {
    log_->Let();
    log::SetWriterForTest(prev_);
    log::SetLevelWithName("info");
  }
  CapturedLog& operator*() { return *log_; }
  CapturedLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<log::Writer> prev_;
};

using testwait::Eventually;

// A configuration source whose fetches follow a script; once the script is used up it keeps
// answering with its last entry.
class ScriptedHandler : public ConfigHandler {
 public:
  explicit ScriptedHandler(std::vector<base::Result<config::Config>> script)
      : script_(script.begin(), script.end()) {}

  base::Result<config::Config> FetchLatest(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    ++fetches_;
    if (script_.size() > 1) {
      auto r = script_.front();
      script_.pop_front();
      return r;
    }
    return script_.front();
  }
  void SetCurrent(const config::Config& cfg) override {
    std::lock_guard lock(mu_);
    current_.push_back(cfg.MVSettings.Tag);
  }
  bool ShouldReload(const config::Config& cfg) override {
    std::lock_guard lock(mu_);
    return reload_enabled_ && (current_.empty() || current_.back() != cfg.MVSettings.Tag);
  }

  void DisableReload() {
    std::lock_guard lock(mu_);
    reload_enabled_ = false;
  }
  int fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  std::vector<std::string> current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<config::Config>> script_;
  std::vector<std::string> current_;
  bool reload_enabled_ = true;
  int fetches_ = 0;
};

inline config::Config Doc(const std::string& tag, const std::string& level = "debug") {
  config::Config c;
  c.Version = "v2";
  c.MVSettings.Tag = tag;
  c.MVSettings.Logs.Level = level;
  return c;
}

}  // namespace mv::program::testing
