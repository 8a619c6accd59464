// A loop that runs a step once per period of a clock until it is told to stop.
#pragma once

#include <chrono>
#include <optional>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/select.h"
#include "base/task/ticker.h"

namespace mv::base {

// Runs `step` after each tick of a ticker of `period` on `clock`, until `stop` delivers a value
// or is closed (looked at only between steps), or a step returns false. A step that takes longer
// than a period is followed at once by the next (the ticker keeps one tick; see `Ticker`).
template <class T, class Step>
void EveryTick(std::chrono::nanoseconds period, Clock& clock, Chan<T>& stop, Step&& step) {
  Ticker ticker(period, clock);
  std::optional<SysTime> tick;
  std::optional<T> stopped;
  Select wait;
  wait.Recv(ticker.C(), &tick);
  const int k_stop = wait.Recv(stop, &stopped);
  while (wait.Wait() != k_stop) {
    if (!step()) return;
  }
}

}  // namespace mv::base
