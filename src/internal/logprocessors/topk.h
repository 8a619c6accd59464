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
// The keys held in one interval are bounded (`max_keys`, at least K): while an interval has no
// more distinct keys than that, every count is exact. Beyond it, a key not held is counted in a
// count-min sketch of the interval, and it takes the place of the lightest held key once its
// estimate is above that key's count; the key pushed out has its count moved into the sketch, so
// that nothing counted is lost if it comes back. A key that came in that way is reported with its
// estimate at entry plus its exact count since, which never is below its true count and exceeds
// it by at most the sketch's error (0.05 % of the lines the sketch counted, with 99 %
// probability). Keys heavier than the lightest held one are therefore held; light keys come and
// go. Keys pushed out are counted ("evicted_key_count" in the health view).
//
// Thread-safety: `Process` runs on the pipe's task; reports run on the processor's own thread (or
// on the caller of `Stop`). One lock guards the counts; a report swaps them out under it and sorts
// and pushes outside it, so counting goes on during a slow push.
#pragma once

#include <atomic>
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
#include "pkg/bloomfilter/count_min_sketch.h"

namespace mv::logprocessors {

// Distinct keys one interval holds at most, unless K is larger.
inline constexpr size_t kDefaultTopKMaxKeys = 10000;

struct TopKOptions {
  // The clock of the report ticks and of the observations' timestamps; default the real one.
  base::Clock* clock = nullptr;
  size_t max_keys = kDefaultTopKMaxKeys;  // 0: the default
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
  base::Status Start(ptypes::LogPipeHead& head) override;
  // Ends the report thread, then reports what was counted since the last report.
  base::Status Stop() override;

  // Report ticks fully handled so far; lets tests wait for the thread without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }
  // Keys held now, and the most that may be.
  size_t HeldKeys() const;
  size_t MaxKeys() const { return max_keys_; }
  // Held keys pushed out by heavier ones since the start.
  uint64_t EvictedKeys() const { return evicted_.load(); }

 private:
  // A held key's count; `base` is the sketch's estimate when it came in (0 when it was held from
  // its first line), so `count - base` is what the sketch has not seen of it.
  struct Held {
    int64_t count = 0;
    int64_t base = 0;
  };
  using Entry = std::pair<const std::string, Held>;
  // A heap entry: a held key and its count when the entry was last placed.
  struct Light {
    int64_t count;
    Entry* entry;
  };
  // The heap order: the lightest entry on top.
  static bool LighterOnTop(const Light& a, const Light& b) { return a.count > b.count; }

  void Run();
  void Report();
  // Counts a key not held while the held set is full. Under mu_.
  void CountUnheld(std::string key);
  // Brings the heap's top up to date with the count it names. Under mu_.
  Entry& Lightest();

  const std::string name_;
  const ptypes::TopKDef def_;
  const std::shared_ptr<types::Pusher> pusher_;
  base::Clock* clock_;
  std::vector<int> named_groups_;  // capture group indexes that have a name, in pattern order
  std::string separator_;
  RunningFlag running_;
  std::mutex life_mu_;

  const size_t max_keys_;
  mutable std::mutex mu_;  // guards store_, lightest_ and sketch_
  std::unordered_map<std::string, Held> store_;
  // Once the held set is full in an interval: a min-heap by count, one entry per held key. Counts
  // only grow, so an entry may be behind its key; Lightest() refreshes the top before use.
  std::vector<Light> lightest_;
  std::unique_ptr<bloomfilter::CountMinSketch> sketch_;  // made when first needed, reset per report
  bool warned_full_ = false;
  std::atomic<uint64_t> evicted_{0};

  std::atomic<uint64_t> ticks_handled_{0};
  base::Chan<bool> stop_{0};
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread thread_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<TopKProcessor> NewTopKProcessor(const std::string& name, ptypes::TopKDef def,
                                                std::shared_ptr<types::Pusher> pusher,
                                                TopKOptions options = {});

}  // namespace mv::logprocessors
