/*
 * Turns each line into a timestamped text observation and holds it in a list until a cut moves the
 * list into a batch of one group. The byte total is zeroed wherever the list is emptied, so the
 * two stay in step.
 */
#include "internal/output/uncompressed_writer.h"

#include <chrono>
#include <string>
#include <utility>

namespace mv::output {

// A null `attr` is replaced by empty attributes, so a batch's group never carries a null pointer.
UncompressedWriter::UncompressedWriter(std::shared_ptr<const records::ObservationAttributes> attr,
                                       base::Clock& clock)
    : attr_(attr ? std::move(attr) : std::make_shared<const records::ObservationAttributes>()),
      clock_(&clock) {}

base::Result<size_t> UncompressedWriter::Write(std::string_view line) {
  auto obs = std::make_shared<records::Observation>();
  obs->Timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count();
  obs->StringValue.emplace(line);
  logs_.push_back(std::move(obs));
  size_ += line.size();
  return line.size();
}

void UncompressedWriter::Reset() {
  logs_.clear();
  size_ = 0;
}

base::Result<records::Observations> UncompressedWriter::GetDataAsObservationsAndReset() {
  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = attr_;
  // The exchange hands the list over without copying observations and leaves logs_ definitely
  // empty, which a plain move does not promise in general.
  group->Observations = std::exchange(logs_, {});
  size_ = 0;
  records::Observations batch;
  batch.Groups.push_back(std::move(group));
  return batch;
}

std::unique_ptr<UncompressedWriter> NewUncompressedWriter(
    std::shared_ptr<const records::ObservationAttributes> attr, base::Clock& clock) {
  return std::make_unique<UncompressedWriter>(std::move(attr), clock);
}

}  // namespace mv::output
