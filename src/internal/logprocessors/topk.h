// The top-K processor: counts the keys made from a pattern's named groups and reports the most
// frequent ones every interval.
//
// A top-K rule's pipe has this processor as its only step. Each line that matches the pattern
// adds one to the count of its key (the named groups' values, in pattern order, joined by the
// separator); a line that does not match stops there. Every interval, and once more at `Stop`,
// the keys counted more often than the lower limit are sorted by count and the first K go to the
// workflow's pusher as one group of text observations "key=count", all stamped with one instant.
// The counts then start from zero.
//
// Thread-safety: `Process` runs on the pipe's task; reports run on the processor's own thread (or
// on the caller of `Stop`). One lock guards the counts; a report swaps them out under it and sorts
// and pushes outside it, so counting goes on during a slow push.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"

namespace mv::logprocessors {

struct TopKOptions {
  // The clock of the report ticks and of the observations' timestamps; default the real one.
  base::Clock* clock = nullptr;
};

class TopKProcessor final : public ptypes::LogProcessor {
 public:
  // One candidate of a report.
  struct TopRecord {
    std::string Key;
    int64_t Count = 0;
  };

  // Named "<name>-topk". A separator that is empty means ",".
  TopKProcessor(const std::string& name, ptypes::TopKDef def, std::shared_ptr<types::Pusher> pusher,
                TopKOptions options = {});
  // Stops (and so reports) when still running.
  ~TopKProcessor() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void Start(ptypes::LogPipeHead& head) override;
  // Ends the report thread, then reports what was counted since the last report.
  void Stop() override;

  // Report ticks fully handled so far; lets tests wait for the thread without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  void Run();
  void Report();

  const std::string name_;
  const ptypes::TopKDef def_;
  const std::shared_ptr<types::Pusher> pusher_;
  base::Clock* clock_;
  std::vector<int> named_groups_;  // capture group indexes that have a name, in pattern order
  std::string separator_;
  RunningFlag running_;
  std::mutex life_mu_;

  std::mutex mu_;  // guards store_
  std::unordered_map<std::string, int64_t> store_;

  std::atomic<uint64_t> ticks_handled_{0};
  base::Chan<bool> stop_{0};
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread thread_;
};

std::shared_ptr<TopKProcessor> NewTopKProcessor(const std::string& name, ptypes::TopKDef def,
                                                std::shared_ptr<types::Pusher> pusher,
                                                TopKOptions options = {});

}  // namespace mv::logprocessors
