// PromText: writes samples of the Prometheus text format straight into a page's text, one line
// at a time: the metric name and label names made valid for the format, label values escaped,
// the value as "%f" writes it ("NaN", "+Inf" and "-Inf" aside) and the timestamp (Unix ms) when
// it is not 0. The endpoint writes published samples through it, and a publisher that writes its
// own lines (`Endpoint::PublishPromText`) does so without building a sample and a label map for
// each line.
//
// Not thread-safe: one writer per page, used on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/exp/exp.h"

namespace mv::exp {

class PromText {
 public:
  // Lines are appended to `out`, which must outlive the writer.
  explicit PromText(std::string& out) : out_(out) {}
  PromText(const PromText&) = delete;
  PromText& operator=(const PromText&) = delete;

  // Starts a line with the metric's name, made valid.
  void Begin(std::string_view name);
  // Adds a label to the line begun. A line's labels come in ascending order of their keys as
  // given, each key once. The key is made valid and a leading "__" (the format's own names) is
  // cut to "_"; a key that so becomes the name of a label written before on the line is left out,
  // as scrapers refuse a repeated label.
  void Label(std::string_view key, std::string_view value);
  // Writes, as the labels of the line begun, those of the line ended last (none before the
  // first): for a line whose labels are those of the line before, without writing each again.
  void RepeatLabels();
  // Ends the line begun with its value and, unless 0, its timestamp in Unix ms.
  void End(double value, int64_t timestamp_ms);
  // One whole line.
  void Line(const PromMetric& m);

 private:
  std::string& out_;
  std::string key_;  // a key being made valid
  // Where the line's label names are in `out_`: offset and size.
  std::vector<std::pair<size_t, size_t>> names_;
  size_t labels_at_ = 0;  // where the labels of the line begun start in `out_`
  // Where the labels of the line ended last are in `out_`: offset and size.
  std::pair<size_t, size_t> last_labels_{0, 0};
  // Whether a label name of the line was written other than as given: only then may a later key
  // meet a name written before.
  bool changed_ = false;
};

}  // namespace mv::exp
