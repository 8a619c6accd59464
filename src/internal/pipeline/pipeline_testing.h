// Small fakes shared by the pipe tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/pipeline/router.h"
#include "internal/ratelimit/ratelimit.h"
#include "records/source.h"

namespace mv::pipeline::testing {

// A file source of tag "tag" on host "host".
inline records::SourceDef FileSource(const std::string& path, const std::string& group = "") {
  records::SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = std::string(records::kSourceFile);
  s.Path = path;
  s.GroupName = group;
  return s;
}

// The options of a builder whose parts all run on `clock` and `timers`; the threshold checkers'
// grace starts at the epoch.
inline BuilderOptions FakeClockBuilderOptions(base::FakeClock& clock, base::TimerService& timers) {
  BuilderOptions o;
  o.clock = &clock;
  o.timers = &timers;
  o.histogram_options = {metrics::WithTimerService(timers)};
  o.init_time = [] { return base::SysTime{}; };
  return o;
}

// A builder of one-minute intervals and three hours of retention on `clock` and `timers`, for the
// instance `env` (none: the empty environment).
inline Builder FakeClockBuilder(base::FakeClock& clock, base::TimerService& timers,
                                runtime::EnvironmentPtr env = nullptr) {
  BuilderOptions o = FakeClockBuilderOptions(clock, timers);
  o.env = std::move(env);
  return Builder(std::chrono::seconds(60), std::chrono::hours(3), nullptr, o);
}

// A started router over `combined` on `clock`, whose health goes to `health`.
inline std::shared_ptr<Router> StartRouter(std::shared_ptr<input::combined::Manager> combined,
                                           base::Clock& clock, health::Registry& health,
                                           bool measure_process_durations = false) {
  RouterOptions opts;
  opts.clock = &clock;
  opts.health = &health;
  opts.measure_process_durations = measure_process_durations;
  auto router = NewRouter(std::move(combined), opts);
  (void)router->Start();
  return router;
}

inline ilog::LogPtr MakeLog(const std::string& raw) {
  auto log = std::make_shared<ilog::Log>();
  log->SourceID = "src";
  log->RawData = ilog::MakeBytes(raw);
  return log;
}

using testwait::Gate;

// Records what it sees and returns a fixed result; `on_log` runs first.
// The starts and stops a fake was given.
struct LifecycleCounts {
  base::Status CountStart() {
    starts++;
    return base::Ok();
  }
  base::Status CountStop() {
    stops++;
    return base::Ok();
  }
  std::atomic<int> starts{0}, stops{0};
};

class RecordingProcessor : public ptypes::LogProcessor {
 public:
  explicit RecordingProcessor(std::string name,
                              ptypes::LogProcessResult result = ptypes::ContinueResult)
      : name_(std::move(name)), result_(std::move(result)) {}

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override {
    if (on_log) on_log(log);
    std::lock_guard l(mu_);
    seen_.push_back(std::string(log->Raw()));
    return result_;
  }
  base::Status Start(ptypes::LogPipeHead& head) override {
    head_ = &head;
    starts++;
    return base::Ok();
  }
  base::Status Stop() override {
    stops++;
    return base::Ok();
  }

  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  std::function<void(const ilog::LogPtr&)> on_log;
  std::atomic<int> starts{0}, stops{0};
  ptypes::LogPipeHead* head_ = nullptr;

 private:
  std::string name_;
  ptypes::LogProcessResult result_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class FakeLimiter : public ratelimit::RateLimiter, public LifecycleCounts {
 public:
  explicit FakeLimiter(bool allow, std::string name = "limiter")
      : allow_(allow), name_(std::move(name)) {}
  bool Allow() override {
    asked++;
    return allow_;
  }
  std::string Name() const override { return name_; }
  base::Status Start() override { return CountStart(); }
  base::Status Stop() override { return CountStop(); }
  std::atomic<int> asked{0};

 private:
  bool allow_;
  std::string name_;
};

class FakeRecorder : public ratelimit::DropRateRecorder {
 public:
  void Add(bool passed) override { (passed ? passed_ : dropped_)++; }
  double GetDropCount() const override { return dropped_; }
  double GetPassCount() const override { return passed_; }
  std::string Name() const override { return "fake-recorder"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::atomic<int> passed_{0}, dropped_{0};
};

// A dependent that only counts its lifecycle calls.
class CountingPipe : public ptypes::Pipe, public LifecycleCounts {
 public:
  explicit CountingPipe(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Status Start() override { return CountStart(); }
  base::Status Stop() override { return CountStop(); }

 private:
  std::string name_;
};

}  // namespace mv::pipeline::testing
