#include "internal/logprocessors/context_ring.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace mv::logprocessors {

AnomalyContextRecorder::AnomalyContextRecorder(const std::string& name, int size)
    : name_(name + "-anomaly-context-recorder") {
  auto buffer = ilog::NewLogBuffer(size);
  if (!buffer) {
    log::Error("Error while buffer creation, err: %v", buffer.error());
    return;
  }
  buffer_ = std::move(*buffer);
}

AnomalyContextRecorder::~AnomalyContextRecorder() { health_.Reset(); }

ptypes::LogProcessResult AnomalyContextRecorder::Process(const ilog::LogPtr& log) {
  if (buffer_ == nullptr || log == nullptr || buffer_->Capacity() == 0) {
    return ptypes::ContinueResult;
  }
  if (in_batch_) {
    staged_.push_back(&log);
  } else {
    buffer_->Write(log);
  }
  return ptypes::ContinueResult;
}

void AnomalyContextRecorder::ObserveBatch(std::span<const ilog::LogPtr* const> logs) {
  const bool holes =
      std::any_of(logs.begin(), logs.end(), [](auto* log) { return *log == nullptr; });
  if (!in_batch_ || holes || buffer_ == nullptr || buffer_->Capacity() == 0) {
    LogProcessor::ObserveBatch(logs);
    return;
  }
  // Only the last ones the ring can hold are staged: the earlier would be overwritten at once.
  const size_t capacity = buffer_->Capacity();
  if (logs.size() >= capacity) {
    staged_.assign(logs.end() - static_cast<std::ptrdiff_t>(capacity), logs.end());
  } else {
    staged_.insert(staged_.end(), logs.begin(), logs.end());
  }
}

void AnomalyContextRecorder::EndBatch() {
  in_batch_ = false;
  if (staged_.empty() || takes_from_batch_) return;
  buffer_->WriteMany(staged_);
  staged_.clear();
}

void AnomalyContextRecorder::Keep(std::span<ilog::LogPtr> batch) {
  if (staged_.empty()) return;
  taken_.clear();
  for (const ilog::LogPtr* staged : staged_) {
    // Where the batch holds it: the pipe gives the batch the logs were staged from.
    const auto at = static_cast<size_t>(staged - batch.data());
    if (at < batch.size()) taken_.push_back(&batch[at]);
  }
  buffer_->TakeMany(taken_);
  staged_.clear();
}

base::Status AnomalyContextRecorder::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  takes_from_batch_ = !head.PassesOn();
  health_ =
      head.Services().health().Hold(name_, SimpleHealth("anomaly_context_recorder", running_));
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status AnomalyContextRecorder::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

std::vector<ilog::ConstLogPtr> AnomalyContextRecorder::Read() const {
  if (buffer_ == nullptr) return {};
  return buffer_->Read();
}

std::shared_ptr<AnomalyContextRecorder> NewAnomalyContextRecorder(const std::string& name,
                                                                  int size) {
  return std::make_shared<AnomalyContextRecorder>(name, size);
}

}  // namespace mv::logprocessors
