#include "internal/logprocessors/context_ring.h"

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

void AnomalyContextRecorder::EndBatch() {
  in_batch_ = false;
  if (staged_.empty()) return;
  buffer_->WriteMany(staged_);
  staged_.clear();
}

base::Status AnomalyContextRecorder::Start(ptypes::LogPipeHead&) {
  if (!running_.TurnOn()) return base::Ok();
  health_ = health::Hold(name_, SimpleHealth("anomaly_context_recorder", running_));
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
