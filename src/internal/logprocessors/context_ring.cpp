#include "internal/logprocessors/context_ring.h"

#include <algorithm>
#include <mutex>

#include "pkg/log/log.h"

namespace mv::logprocessors {

AnomalyContextRecorder::AnomalyContextRecorder(const std::string& name, int size, bool read)
    : name_(name + "-anomaly-context-recorder") {
  if (size < 0) {
    log::Error("Error while buffer creation, err: %v", base::Error("size must be positive"));
    return;
  }
  capacity_ = static_cast<size_t>(size);
  if (read) KeepLines();
}

AnomalyContextRecorder::~AnomalyContextRecorder() { health_.Reset(); }

namespace {

// True when the record's size, fields and metadata are those of a plain line: its size is its
// bytes' and it carries no fields and no metadata.
bool Plain(const ilog::Log& log) {
  return log.Fields.empty() && log.Metadata.empty() &&
         log.OriginalByteSize == static_cast<double>(log.RawData.size());
}

}  // namespace

void AnomalyContextRecorder::Copy(const ilog::Log& log, Kept& slot) {
  slot.raw = log.RawData;
  slot.source = log.SourceID;
  slot.timestamp = log.Timestamp;
  if (Plain(log)) {
    slot.rest.reset();
    return;
  }
  auto rest = std::make_unique<ilog::Log>();
  rest->OriginalByteSize = log.OriginalByteSize;
  rest->Fields = log.Fields;
  rest->Metadata = log.Metadata;
  slot.rest = std::move(rest);
}

void AnomalyContextRecorder::Take(ilog::Log& log, Kept& slot) {
  const bool plain = Plain(log);
  slot.raw = std::move(log.RawData);
  slot.source = std::move(log.SourceID);
  slot.timestamp = log.Timestamp;
  if (plain) {
    slot.rest.reset();
    return;
  }
  auto rest = std::make_unique<ilog::Log>();
  rest->OriginalByteSize = log.OriginalByteSize;
  rest->Fields = std::move(log.Fields);
  rest->Metadata = std::move(log.Metadata);
  slot.rest = std::move(rest);
}

template <typename Fill>
void AnomalyContextRecorder::WriteLast(size_t n, Fill keep) {
  if (capacity_ == 0 || n == 0) return;
  // Earlier ones would be written over within this call.
  const size_t first = n > capacity_ ? n - capacity_ : 0;
  std::unique_lock lock(mu_);
  for (size_t i = first; i < n; ++i) {
    if (slots_.size() < capacity_) {
      // The slots come as lines come: a quiet source's ring stays small.
      if (slots_.size() == slots_.capacity()) {
        slots_.reserve(std::min(capacity_, std::max<size_t>(8, 2 * slots_.size())));
      }
      keep(i, slots_.emplace_back());
      continue;
    }
    // Filled where it lies: what the slot held goes as it is written over.
    keep(i, slots_[next_]);
    next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
  }
}

void AnomalyContextRecorder::ClearStaged() {
  // Room for a short batch stays, so that a source that reads a few lines at a time does not
  // allocate for each batch.
  constexpr size_t kStagedRoomKept = 16;
  if (staged_.capacity() > kStagedRoomKept) {
    std::vector<const ilog::LogPtr*>().swap(staged_);
  } else {
    staged_.clear();
  }
}

ptypes::LogProcessResult AnomalyContextRecorder::Process(const ilog::LogPtr& log) {
  if (log == nullptr || !KeepsLines()) return ptypes::ContinueResult;
  if (in_batch_) {
    staged_.push_back(&log);
  } else {
    WriteLast(1, [&](size_t, Kept& slot) { Copy(*log, slot); });
  }
  return ptypes::ContinueResult;
}

void AnomalyContextRecorder::ObserveBatch(std::span<const ilog::LogPtr* const> logs) {
  // A ring that keeps nothing has nothing to stage: each `Process` would do nothing.
  if (!KeepsLines()) return;
  const bool holes =
      std::any_of(logs.begin(), logs.end(), [](auto* log) { return *log == nullptr; });
  if (!in_batch_ || holes) {
    LogProcessor::ObserveBatch(logs);
    return;
  }
  // Only the last ones the ring can hold are staged: the earlier would be overwritten at once.
  if (logs.size() >= capacity_) {
    staged_.assign(logs.end() - static_cast<std::ptrdiff_t>(capacity_), logs.end());
  } else {
    staged_.insert(staged_.end(), logs.begin(), logs.end());
  }
}

void AnomalyContextRecorder::EndBatch() {
  in_batch_ = false;
  if (staged_.empty() || takes_from_batch_) return;
  WriteLast(staged_.size(), [&](size_t i, Kept& slot) { Copy(**staged_[i], slot); });
  ClearStaged();
}

void AnomalyContextRecorder::Keep(std::span<ilog::LogPtr> batch) {
  if (staged_.empty()) return;
  // The logs that are in the batch (the pipe gives the batch they were staged from) leave it; one
  // that nobody else holds gives up its parts, and its record goes back to be used again.
  size_t kept = 0;
  for (const ilog::LogPtr* staged : staged_) {
    const auto at = static_cast<size_t>(staged - batch.data());
    if (at < batch.size() && batch[at] != nullptr) staged_[kept++] = staged;
  }
  WriteLast(kept, [&](size_t i, Kept& slot) {
    ilog::LogPtr& log = batch[static_cast<size_t>(staged_[i] - batch.data())];
    if (log.use_count() == 1) {
      Take(*log, slot);
    } else {
      Copy(*log, slot);
    }
    // What is left of the record serves the next line.
    ilog::Recycle(log);
  });
  ClearStaged();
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
  std::shared_lock lock(mu_);
  std::vector<ilog::ConstLogPtr> out;
  out.reserve(slots_.size());
  const size_t n = slots_.size();
  // Oldest first: from `next_` once the ring is full (it is 0 before).
  for (size_t j = 0; j < n; ++j) {
    const Kept& k = slots_[(next_ + j) % n];
    auto log = std::make_shared<ilog::Log>();
    if (k.rest != nullptr) {
      log->OriginalByteSize = k.rest->OriginalByteSize;
      log->Fields = k.rest->Fields;
      log->Metadata = k.rest->Metadata;
    } else {
      log->OriginalByteSize = static_cast<double>(k.raw.size());
    }
    log->RawData = k.raw;
    log->SourceID = k.source;
    log->Timestamp = k.timestamp;
    out.push_back(std::move(log));
  }
  return out;
}

std::shared_ptr<AnomalyContextRecorder> NewAnomalyContextRecorder(const std::string& name, int size,
                                                                  bool read) {
  return std::make_shared<AnomalyContextRecorder>(name, size, read);
}

}  // namespace mv::logprocessors
