// UncompressedWriter: collects plain lines as text observations for one batched log pusher.
//
// Each line becomes one observation with a copy of the line as its `StringValue`; the owner
// pushes the collected batch (one group with the writer's attributes) when `Len` reaches its
// limit or on its flush period. `Len` counts only the lines' bytes: no separator is added.
//
// Thread-safety: none. One owner uses it from a single task.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "internal/types/interfaces.h"

namespace mv::output {

class UncompressedWriter final : public types::ObservationsWriter {
 public:
  // `clock` stamps each observation (tests pass a fake one).
  explicit UncompressedWriter(std::shared_ptr<const records::ObservationAttributes> attr,
                              base::Clock& clock = base::RealClock());

  // Never fails; returns the line's length.
  base::Result<size_t> Write(std::string_view line) override;
  size_t Len() const override { return size_; }
  void Reset() override;
  // One group with every observation written since the last reset (none for an empty writer);
  // then starts empty. Never fails.
  base::Result<records::Observations> GetDataAsObservationsAndReset() override;

 private:
  std::vector<std::shared_ptr<const records::Observation>> logs_;
  const std::shared_ptr<const records::ObservationAttributes> attr_;
  size_t size_ = 0;
  base::Clock* clock_;
};

std::unique_ptr<UncompressedWriter> NewUncompressedWriter(
    std::shared_ptr<const records::ObservationAttributes> attr,
    base::Clock& clock = base::RealClock());

}  // namespace mv::output
