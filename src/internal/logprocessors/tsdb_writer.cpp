/*
 * Turns logs that carry a metric sample into points of a time-series store. The constructor builds
 * a table from source type to reducer; `Process` then checks a log's fields one after another,
 * reduces the source through that table and writes one point per log. A log that fails a check, or
 * whose write fails, gets `StopResult`, while a written one goes on down the pipe. Logs are
 * accepted only between `Start` and `Stop`, and `Stop` also cancels the context of the writes and
 * closes the store.
 */
#include "internal/logprocessors/tsdb_writer.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "pkg/log/log.h"
#include "pkg/mvtsdb/texts.h"

namespace mv::logprocessors {
namespace {

// A missing field and an empty one both give an empty view, so callers treat them alike. The view
// points into the log's own map and must not outlive that entry.
std::string_view Field(const ilog::Log& log, const std::string& key) {
  auto it = log.Fields.find(key);
  return it == log.Fields.end() ? std::string_view() : std::string_view(it->second);
}

// The text before the last "-", or all of it when it holds none.
std::string BeforeLastDash(const std::string& s) {
  const size_t pos = s.rfind('-');
  return pos == std::string::npos ? s : s.substr(0, pos);
}

std::string ReduceDockerPerImage(const std::string& s) {
  std::string out = BeforeLastDash(s);
  log::Trace("reduceDockerPerImage %s -> %s", s, out);
  return out;
}

std::string ReduceK8sPerPodPerNamespace(const std::string& s) {
  // Namespace and comma stay in the result, "prod,web-5d8f7" becoming "prod,web", so pods of one
  // name in two namespaces stay apart.
  std::string out = BeforeLastDash(s);
  log::Trace("reduceK8sPerPodPerNamespace %s -> %s", s, out);
  return out;
}

std::string ReduceK8sPerPod(const std::string& s) {
  const size_t comma = s.find(',');
  // Exactly one comma is required: "prod,web-5d8f7" passes and ends as "web", while "a,b,c" comes
  // back whole with a warning.
  if (comma == std::string::npos || s.find(',', comma + 1) != std::string::npos) {
    log::Warn("Invalid k8s source %s. It must be split into 2 parts by comma ','", s);
    return s;
  }
  std::string out = BeforeLastDash(s.substr(comma + 1));
  log::Trace("reduceK8sPerPod %s -> %s", s, out);
  return out;
}

std::string ReduceNoop(const std::string& s) { return s; }

// Both texts are matched exactly, case included. An unknown pair gets the no-op, which keeps the
// source as it came.
MVTSDBWriter::Reducer SrcReductionFunc(std::string_view type, std::string_view strategy) {
  if (type == "docker" && strategy == "per_image") return ReduceDockerPerImage;
  if (type == "k8s" && strategy == "per_pod_per_ns") return ReduceK8sPerPodPerNamespace;
  if (type == "k8s" && strategy == "per_pod") return ReduceK8sPerPod;
  return ReduceNoop;
}

// A signed decimal integer, the whole text (one leading "+" allowed).
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is cut off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow sets `ec`, and unread text leaves `ptr` short of the end: "60.5" stops at the dot and
  // is refused.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

MVTSDBWriter::MVTSDBWriter(const std::string& name, std::shared_ptr<mvtsdb::DB> db,
                           std::string bucket, const std::vector<std::string>& source_reductions)
    : name_(name + "-mvtsdb-writer"), db_(std::move(db)), bucket_(std::move(bucket)) {
  for (const auto& reduction : source_reductions) {
    std::vector<std::string> parts = base::Split(reduction, ".");
    if (parts.size() != 2) {
      log::Warn(
          "Invalid source reduction %q. Should be in following format: in following format "
          "'{source type}.{reduction strategy}'",
          reduction);
      continue;
    }
    // The key keeps its case, and a later entry for the same type replaces the earlier one:
    // "docker.per_image" followed by "docker.other" leaves docker sources unreduced.
    src_reducer_by_type_[parts[0]] = SrcReductionFunc(parts[0], parts[1]);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ctx_ = std::move(cancel);
}

MVTSDBWriter::~MVTSDBWriter() {
  (void)Stop();
  // `Stop` returns early on a writer that is not running, so this cancels the context of one that
  // was never started.
  cancel_ctx_();
}

std::string MVTSDBWriter::ApplySrcReduction(const std::string& source,
                                            const std::string& source_type) const {
  std::string type = source_type;
  // Lower case lets "Docker" find the key "docker". The cast to unsigned char matters because
  // std::tolower is undefined for most negative values.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = src_reducer_by_type_.find(type);
  return it == src_reducer_by_type_.end() ? source : it->second(source);
}

ptypes::LogProcessResult MVTSDBWriter::Process(const ilog::LogPtr& log) {
  if (!running_.On()) return ptypes::StopResult;
  std::string_view name = Field(*log, "_name");
  if (name.empty()) return ptypes::StopResult;
  std::string_view time_text = Field(*log, "_time");
  std::optional<int64_t> t = ParseInt(time_text);
  if (!t) {
    log::Trace("Got an event with invalid %s field: %s. err: %v", "_time", time_text,
               base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", time_text));
    return ptypes::StopResult;
  }
  std::string_view value_text = Field(*log, "_value");
  base::Result<double> value = mvtsdb::ParseFloatText(value_text);
  if (!value) {
    log::Trace("Got an event with non-float value field: %s. Skipping it", value_text);
    return ptypes::StopResult;
  }
  std::string_view source = Field(*log, "source");
  std::string_view source_type = Field(*log, "sourceType");
  if (source.empty() || source_type.empty()) return ptypes::StopResult;

  // Seconds beyond what a nanosecond clock holds (after the year 2262) cannot be stored.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // Only values read as seconds need the bound, as they are multiplied by 10^9 below. The limit is
  // 9223372036; 10^15 itself still counts as seconds and is dropped here.
  if (*t <= kNanosecondTimeAbove && (*t > kMaxSeconds || *t < -kMaxSeconds)) {
    log::Trace("Got an event with invalid %s field: %s. err: %v", "_time", time_text,
               "time out of range");
    return ptypes::StopResult;
  }
  mvtsdb::Point p;
  p.Name = std::string(name);
  p.Time = mvtsdb::TimePoint(std::chrono::duration_cast<mvtsdb::TimePoint::duration>(
      *t > kNanosecondTimeAbove ? std::chrono::nanoseconds(*t)
                                : std::chrono::nanoseconds(std::chrono::seconds(*t))));
  p.FloatValue = *value;
  // logType and statType are optional: a missing one is stored as an empty text, so a point has
  // all four keys either way.
  p.Attributes["logType"] = std::string(Field(*log, "logType"));
  p.Attributes["source"] = ApplySrcReduction(std::string(source), std::string(source_type));
  p.Attributes["sourceType"] = std::string(source_type);
  p.Attributes["statType"] = std::string(Field(*log, "statType"));
  if (log::TraceOn()) {
    log::Trace("Writing new point to mvtsdb. Point name: %q, value: %f, attributes: %v", p.Name,
               *value, p.Attributes);
  }
  base::Status st = db_->Write(ctx_, bucket_, {p});
  if (!st) {
    log::Error("Failed writing data point to mvtsdb. err: %v", st.error());
    return ptypes::StopResult;
  }
  return ptypes::ContinueResult;
}

base::Status MVTSDBWriter::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(name_, SimpleHealth("mvtsdb_writer", running_));
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status MVTSDBWriter::Stop() {
  std::lock_guard lock(life_mu_);
  // The flag goes down first so that `Process` turns new logs away before the store closes. A
  // second call ends here, and a close error is logged but not returned.
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  cancel_ctx_();
  if (db_ != nullptr) {
    base::Status st = db_->Close();
    if (!st) log::Error("Failed to close mvtsdb, err: %v", st.error());
  }
  log::Debug("%s stopped", name_);
  return base::Ok();
}

std::shared_ptr<MVTSDBWriter> NewMVTSDBWriter(const std::string& name,
                                              std::shared_ptr<mvtsdb::DB> db, std::string bucket,
                                              const std::vector<std::string>& source_reductions) {
  return std::make_shared<MVTSDBWriter>(name, std::move(db), std::move(bucket), source_reductions);
}

}  // namespace mv::logprocessors
