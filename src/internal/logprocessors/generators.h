// The statistic generators: the log processors of rule pipes that turn matched logs into numbers.
//
// Each generator feeds values into two-layer histograms that roll up once per interval and write
// piped stat names ("<histogram>.<stat>") into the collector given at construction (for rule pipes
// the workflow's dispatch collector):
//   - occurrence: 1 per log into one histogram ("count", "anomaly1" by default);
//   - numeric capture: the number in one field into one histogram ("min", "max", "avg", "count",
//     "anomaly1");
//   - dimension occurrence: 1 per log into the histogram of the log's value of a dimension field,
//     named "<prefix>_<friendly value>";
//   - dimension numeric: the number in one field into the histogram of the dimension value, named
//     "<prefix>_<friendly value>_<friendly numeric field>".
// A generator never stops or changes a log. A histogram that cannot be built is logged and
// records nothing; the generator keeps passing logs. `Stop` reports what each histogram gathered
// since its last roll-up (the last partial interval; see last_interval.h).
//
// The dimension kinds give at most `DimensionNumberLimit` distinct values (100 when not set) a
// histogram each, because the values come from log content; later values are not tracked and the
// first refused one logs a warning. Histograms roll up on the shared timer service, so even many
// dimension histograms cost no threads.
//
// Within a batch of the pipe, a generator gathers the batch's values per histogram and records
// each histogram's values in `EndBatch` as one recording (one lock per histogram and batch); a log
// processed with no batch open is recorded at once.
//
// Thread-safety: `Process`, `BeginBatch` and `EndBatch` are called only from the owning pipe's
// task and `Stop` only after that task stopped calling them, so the dimension table and the
// gathered values need no lock. `Start`, `Stop` and the health views (read by the health
// reporter) are safe from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/defs.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/histogram.h"
#include "records/rule.h"

namespace mv::logprocessors {

using HistogramOptionList = std::vector<metrics::HistogramOption>;

// Distinct dimension values tracked when the rule sets no limit.
inline constexpr int kDefaultDimensionNumberLimit = 100;

// A log field's text read as a 64-bit float the way configuration numbers are: decimal with
// optional sign, fraction and exponent, hexadecimal floats ("0x1.8p3"), "inf", "infinity" and
// "nan" in any case; no blanks. None for anything else and for values out of range.
std::optional<double> ParseNumber(std::string_view text);

// The layer definitions every generator histogram uses: layer 0 raw values kept for interval + 2 s
// with the lower-layer stats, layer 1 one value per interval (sum of the lower layer when
// `occurrence`, else its average) kept for `retention`, with the upper-layer stats and the
// anomaly settings. A non-empty `enabled_stats` replaces both default lists: the anomaly stats go
// to layer 1, every other entry to layer 0, in order and duplicates included.
std::vector<metrics::LayerDef> GeneratorLayerDefs(
    std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const std::vector<metrics::StatType>& enabled_stats, const records::AnomalySettings& anomaly,
    bool occurrence);

// Counts 1 per log into one histogram.
class OccurrenceStatGenerator final : public ptypes::LogProcessor {
 public:
  OccurrenceStatGenerator(const std::string& name, std::chrono::nanoseconds interval,
                          std::chrono::nanoseconds retention,
                          const std::vector<metrics::StatType>& enabled_stats,
                          const std::string& histogram_name,
                          const records::AnomalySettings& anomaly,
                          std::shared_ptr<metrics::StatCollector> collector,
                          const HistogramOptionList& histogram_options = {});
  ~OccurrenceStatGenerator() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override { in_batch_ = true; }
  void EndBatch() override;
  bool Observes() const override { return true; }
  void ObserveBatch(std::span<const ilog::LogPtr* const> logs) override {
    if (!in_batch_) return LogProcessor::ObserveBatch(logs);
    batch_count_ += logs.size();
  }
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

 private:
  const std::string name_;
  std::unique_ptr<metrics::Histogram> hist_;
  RunningFlag running_;
  bool in_batch_ = false;
  uint64_t batch_count_ = 0;  // logs of the open batch
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// Records the number held in one field into one histogram named by `GeneratedMetricPrefix`.
class NumericCaptureStatGenerator final : public ptypes::LogProcessor {
 public:
  NumericCaptureStatGenerator(const std::string& name, std::chrono::nanoseconds interval,
                              std::chrono::nanoseconds retention, ptypes::NumericCaptureDef def,
                              std::shared_ptr<metrics::StatCollector> collector,
                              const HistogramOptionList& histogram_options = {});
  ~NumericCaptureStatGenerator() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override { in_batch_ = true; }
  void EndBatch() override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

 private:
  std::unique_ptr<metrics::Histogram> histogram_;
  const ptypes::NumericCaptureDef num_def_;
  const std::string name_;
  RunningFlag running_;
  bool in_batch_ = false;
  metrics::ValueBatch pending_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// The table of per-value histograms that both dimension kinds keep: bounded, built on first
// sight of a value, started at once, stopped together. While a batch is open, values recorded
// through `Record` wait in their entry and go into its histogram at `EndBatch`.
class DimensionHistograms {
 public:
  // One tracked value: its histogram and the values the open batch gathered for it.
  struct Entry {
    std::unique_ptr<metrics::Histogram> histogram;
    bool ok = false;
    metrics::ValueBatch pending;
  };

  DimensionHistograms(const ptypes::DimensionCaptureDef& def, std::vector<metrics::LayerDef> defs,
                      std::shared_ptr<metrics::StatCollector> collector,
                      HistogramOptionList histogram_options);

  // The entry of `value`, its histogram built and started on first sight. Null when the value is
  // refused (over the limit; the first refusal logs a warning) or when the build failed (logged
  // once per value; the failed value keeps its place so later logs with it are dropped quietly).
  // `suffix` follows the friendly value in the histogram name ("" or "_<friendly field>").
  // `built_failed` is set when this call tried to build and failed.
  Entry* Get(const std::string& value, std::string_view suffix, bool& built_failed);
  // Records `v` into the histogram of `e` (an entry `Get` returned): at once, or at `EndBatch`
  // while a batch is open.
  void Record(Entry& e, double v);
  void BeginBatch() { in_batch_ = true; }
  // Records what the batch gathered, one recording per histogram that received values.
  void EndBatch();
  void StopAll();

  size_t size() const { return histograms_.size(); }
  int limit() const { return limit_; }
  // Values refused because the table was full.
  uint64_t refused() const { return refused_; }

 private:
  const std::string field_;
  const std::string prefix_;
  const std::vector<metrics::LayerDef> defs_;
  const std::shared_ptr<metrics::StatCollector> collector_;
  const HistogramOptionList histogram_options_;
  const int limit_;
  std::unordered_map<std::string, Entry> histograms_;  // entries keep their place on rehash
  uint64_t refused_ = 0;
  bool in_batch_ = false;
  std::vector<Entry*> touched_;  // the entries with values in the open batch, in first-seen order
};

// Counts 1 per log into the histogram of the log's dimension value.
class DimensionOccurrenceStatGenerator final : public ptypes::LogProcessor {
 public:
  DimensionOccurrenceStatGenerator(const std::string& name, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds retention,
                                   ptypes::DimensionCaptureDef def,
                                   std::shared_ptr<metrics::StatCollector> collector,
                                   const HistogramOptionList& histogram_options = {});
  ~DimensionOccurrenceStatGenerator() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override { histograms_.BeginBatch(); }
  void EndBatch() override { histograms_.EndBatch(); }
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  const DimensionHistograms& histograms() const { return histograms_; }
  std::shared_ptr<health::Health> HealthView() const;

 private:
  const std::string name_;
  const ptypes::DimensionCaptureDef dim_def_;
  RunningFlag running_;
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;
  DimensionHistograms histograms_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// Records the number in `numeric_field_path` into the histogram of the log's dimension value.
class DimensionNumericStatGenerator final : public ptypes::LogProcessor {
 public:
  DimensionNumericStatGenerator(const std::string& name, std::chrono::nanoseconds interval,
                                std::chrono::nanoseconds retention, ptypes::DimensionCaptureDef def,
                                const std::string& numeric_field_path,
                                std::shared_ptr<metrics::StatCollector> collector,
                                const HistogramOptionList& histogram_options = {});
  ~DimensionNumericStatGenerator() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override { histograms_.BeginBatch(); }
  void EndBatch() override { histograms_.EndBatch(); }
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  const DimensionHistograms& histograms() const { return histograms_; }

 private:
  const std::string name_;
  const ptypes::DimensionCaptureDef dim_def_;
  const std::string numeric_field_path_;
  const std::string suffix_;  // "_<friendly numeric field path>"
  RunningFlag running_;
  DimensionHistograms histograms_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<OccurrenceStatGenerator> NewOccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const std::vector<metrics::StatType>& enabled_stats, const std::string& histogram_name,
    const records::AnomalySettings& anomaly, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options = {});

std::shared_ptr<NumericCaptureStatGenerator> NewNumericCaptureStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::NumericCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options = {});

std::shared_ptr<DimensionOccurrenceStatGenerator> NewDimensionOccurrenceStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options = {});

std::shared_ptr<DimensionNumericStatGenerator> NewDimensionNumericStatGenerator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    ptypes::DimensionCaptureDef def, const std::string& numeric_field_path,
    std::shared_ptr<metrics::StatCollector> collector,
    const HistogramOptionList& histogram_options = {});

}  // namespace mv::logprocessors
