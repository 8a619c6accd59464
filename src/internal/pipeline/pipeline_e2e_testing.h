// Tests only: the parts of an end-to-end test from a file on disk to a workflow store, with the
// real file tailer, ingester, router, pipes and processors and every timer on one fake clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/event/event.h"
#include "internal/input/file/file_shared_tailer_testing.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/manager.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/store/store.h"

namespace mv::pipeline::testing {

// Appends `text` to the file, creating it and its folders when missing.
inline void Append(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

// Told of every file tailer a manager of `FakeClockOptions` makes, with its source.
using TailerMade =
    std::function<void(const records::SourceDef&, std::shared_ptr<input::file::Tailer>)>;

// The options of a manager whose router, pipes, processors and file tailers all run on `clock`
// and `timers`. The test keeps a handle on each tailer through `made`.
inline ManagerOptions FakeClockOptions(base::FakeClock& clock, base::TimerService& timers,
                                       TailerMade made) {
  ManagerOptions o;
  o.timers = &timers;
  o.router.clock = &clock;
  o.builder = FakeClockBuilderOptions(clock, timers);
  o.new_tailer =
      [&clock, made = std::move(made)](
          const records::SourceDef& s, std::shared_ptr<types::Ingester> ing,
          std::shared_ptr<attributes::Provider>) -> base::Result<std::unique_ptr<input::Tailer>> {
    input::file::TailerOptions to;
    to.clock = &clock;
    auto t = input::file::NewTailer(s, std::move(ing), to);
    if (!t) return base::Fail(t.error());
    auto shared = std::shared_ptr<input::file::Tailer>(std::move(*t));
    made(s, shared);
    return std::make_unique<input::file::testing::SharedTailer>(shared);
  };
  return o;
}

// A store named `name` on the fake clock, published on `endpoint` (none: the process's).
inline std::shared_ptr<store::Provider> FakeClockStore(std::shared_ptr<attributes::Provider> attrs,
                                                       const std::string& name,
                                                       base::FakeClock& clock,
                                                       base::TimerService& timers,
                                                       exp::Endpoint* endpoint = nullptr) {
  std::vector<store::Option> options = {store::WithName(name), store::WithClock(clock),
                                        store::WithTimerService(timers)};
  if (endpoint != nullptr) options.push_back(store::WithEndpoint(*endpoint));
  return store::New(std::move(attrs), nullptr, std::move(options));
}

// The context of workflow "wf" over `st`.
inline std::shared_ptr<ptypes::WorkflowContext> WorkflowOf(std::shared_ptr<store::Provider> st) {
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "wf";
  wc->Store = std::move(st);
  return wc;
}

// A started manager of the one workflow `wc`.
inline std::unique_ptr<Manager> StartManager(ManagerOptions o,
                                             std::shared_ptr<attributes::Provider> attrs,
                                             const std::shared_ptr<ptypes::WorkflowContext>& wc) {
  auto mgr = NewManager(input::ingest::NewFactory({}, nullptr), input::combined::NewManager(),
                        std::move(attrs), std::make_shared<event::Manager>(), std::move(o));
  mgr->RegisterWorkflow(wc);
  mgr->Start();
  return mgr;
}

// Moves the clock one second at a time, pausing `pause` after each step so that the tasks it
// woke can run, until `cond` holds.
inline bool AdvanceUntil(base::FakeClock& clock, const std::function<bool()>& cond,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
  return testwait::Eventually([&] {
    if (cond()) return true;
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(pause);
    return cond();
  });
}

}  // namespace mv::pipeline::testing
