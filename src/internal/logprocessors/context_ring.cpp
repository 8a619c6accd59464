#include "internal/logprocessors/context_ring.h"

#include <algorithm>
#include <cstring>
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

void AnomalyContextRecorder::Lines::Drop(size_t slot) {
  Entry& e = entries_[slot];
  if (e.size == 0) return;
  live_ -= e.size;
  if (live_ == 0) {
    head_ = tail_ = 0;
    wrapped_ = false;
  } else {
    // The next line's bytes follow, unless they went on from the start of the buffer.
    head_ = e.offset + e.size;
    if (wrapped_ && head_ == wrap_) {
      head_ = 0;
      wrapped_ = false;
    }
  }
  e.size = 0;
}

void AnomalyContextRecorder::Lines::Repack(size_t room) {
  auto bytes = std::make_unique_for_overwrite<char[]>(room);
  size_t at = 0;
  for (size_t j = 0; j < entries_.size(); ++j) {
    Entry& e = entries_[At(j)];
    if (e.size == 0) continue;
    std::memcpy(bytes.get() + at, bytes_.get() + e.offset, e.size);
    e.offset = static_cast<uint32_t>(at);
    at += e.size;
  }
  bytes_ = std::move(bytes);
  room_ = room;
  head_ = 0;
  tail_ = at;
  wrapped_ = false;
}

size_t AnomalyContextRecorder::Lines::Fitting(size_t n) {
  // An eighth more than the bytes, so that lines of varying length seldom move them.
  return n + n / 8 + 64;
}

void AnomalyContextRecorder::Lines::Fit() {
  // A ring that filled up, or whose lines got much shorter, keeps about the room its bytes take.
  if (entries_.size() == capacity_ && room_ > Fitting(live_) + live_ / 4) Repack(Fitting(live_));
}

void AnomalyContextRecorder::Lines::Replace(size_t bytes) {
  // The lines about to be written take the place of every kept one: their bytes go from the start
  // of a buffer of about their size, and nothing kept is moved.
  for (Entry& e : entries_) e.size = 0;
  live_ = head_ = tail_ = 0;
  wrapped_ = false;
  const size_t fitting = Fitting(bytes);
  if (fitting <= UINT32_MAX && (room_ < bytes || room_ > fitting + bytes / 2)) {
    bytes_ = std::make_unique_for_overwrite<char[]>(fitting);
    room_ = fitting;
  }
}

bool AnomalyContextRecorder::Lines::Reserve(size_t n, uint32_t& offset) {
  const size_t need = live_ + n;
  if (Fitting(need) > UINT32_MAX) return false;
  const bool fits = wrapped_ ? tail_ + n <= head_ : tail_ + n <= room_ || n <= head_;
  if (!fits) {
    // While the ring fills, the room doubles: its lines are not moved once per line.
    const size_t doubled = std::min<size_t>(2 * room_, UINT32_MAX);
    const size_t grown = Fitting(need);
    Repack(entries_.size() < capacity_ ? std::max(grown, doubled) : grown);
  }
  if (!wrapped_ && tail_ + n > room_) {
    wrap_ = tail_;
    wrapped_ = true;
    tail_ = 0;
  }
  offset = static_cast<uint32_t>(tail_);
  tail_ += n;
  live_ += n;
  return true;
}

void AnomalyContextRecorder::Lines::Put(ilog::Log& log, bool take) {
  size_t slot = next_;
  const bool full = entries_.size() == capacity_;
  if (full) {
    Drop(slot);
    next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
  } else {
    // The slots come as lines come: a quiet source's ring stays small.
    if (entries_.size() == entries_.capacity()) {
      entries_.reserve(std::min(capacity_, std::max<size_t>(8, 2 * entries_.size())));
    }
    slot = entries_.size();
    entries_.emplace_back();
    if (!sources_.empty()) sources_.emplace_back();
    if (!rests_.empty()) rests_.emplace_back();
  }
  Entry& e = entries_[slot];
  e.timestamp = log.Timestamp;
  const std::string_view raw = log.Raw();
  uint32_t offset = 0;
  const bool buffered = raw.empty() || Reserve(raw.size(), offset);
  if (!raw.empty() && buffered) {
    std::memcpy(bytes_.get() + offset, raw.data(), raw.size());
    e.offset = offset;
    e.size = static_cast<uint32_t>(raw.size());
  }

  if (entries_.size() == 1 && sources_.empty()) source_ = log.SourceID;
  if (!sources_.empty()) {
    sources_[slot] = log.SourceID;
  } else if (!(log.SourceID == source_)) {
    sources_.assign(entries_.size(), source_);
    sources_[slot] = log.SourceID;
  }

  const bool plain = buffered && log.Fields.empty() && log.Metadata.empty() &&
                     log.OriginalByteSize == static_cast<double>(raw.size());
  if (plain) {
    if (!rests_.empty()) rests_[slot].reset();
    return;
  }
  if (rests_.empty()) rests_.resize(entries_.size());
  auto rest = std::make_unique<ilog::Log>();
  rest->OriginalByteSize = log.OriginalByteSize;
  if (!buffered) rest->RawData = log.RawData;
  if (take) {
    rest->Fields = std::move(log.Fields);
    rest->Metadata = std::move(log.Metadata);
  } else {
    rest->Fields = log.Fields;
    rest->Metadata = log.Metadata;
  }
  rests_[slot] = std::move(rest);
}

void AnomalyContextRecorder::Lines::Read(std::vector<ilog::ConstLogPtr>& out) const {
  out.reserve(entries_.size());
  for (size_t j = 0; j < entries_.size(); ++j) {
    const size_t slot = At(j);
    const Entry& e = entries_[slot];
    auto log = std::make_shared<ilog::Log>();
    const ilog::Log* rest = rests_.empty() ? nullptr : rests_[slot].get();
    if (rest != nullptr) {
      log->OriginalByteSize = rest->OriginalByteSize;
      log->Fields = rest->Fields;
      log->Metadata = rest->Metadata;
      log->RawData = rest->RawData;
    } else {
      log->OriginalByteSize = static_cast<double>(e.size);
    }
    if (e.size > 0) log->RawData = ilog::MakeBytes({bytes_.get() + e.offset, e.size});
    log->SourceID = sources_.empty() ? source_ : sources_[slot];
    log->Timestamp = e.timestamp;
    out.push_back(std::move(log));
  }
}

template <typename LogOf, typename Take>
void AnomalyContextRecorder::WriteLast(size_t n, LogOf log, Take take) {
  if (capacity_ == 0 || n == 0) return;
  // Earlier ones would be written over within this call.
  const size_t first = n > capacity_ ? n - capacity_ : 0;
  std::unique_lock lock(mu_);
  if (lines_ == nullptr) lines_ = std::make_unique<Lines>(capacity_);
  if (n - first == capacity_) {
    size_t bytes = 0;
    for (size_t i = first; i < n; ++i) bytes += log(i).RawData.size();
    lines_->Replace(bytes);
  }
  for (size_t i = first; i < n; ++i) lines_->Put(log(i), take(i));
  lines_->Fit();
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
    // Copied: the log goes on down the pipe.
    WriteLast(
        1, [&](size_t) -> ilog::Log& { return *log; }, [](size_t) { return false; });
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
  WriteLast(
      staged_.size(), [&](size_t i) -> ilog::Log& { return **staged_[i]; },
      [](size_t) { return false; });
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
  auto at = [&](size_t i) -> ilog::LogPtr& {
    return batch[static_cast<size_t>(staged_[i] - batch.data())];
  };
  WriteLast(
      kept, [&](size_t i) -> ilog::Log& { return *at(i); },
      [&](size_t i) { return at(i).use_count() == 1; });
  // What is left of the records kept serves the next lines (the ring keeps the last of them).
  for (size_t i = kept > capacity_ ? kept - capacity_ : 0; i < kept; ++i) ilog::Recycle(at(i));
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
  std::vector<ilog::ConstLogPtr> out;
  std::shared_lock lock(mu_);
  if (lines_ != nullptr) lines_->Read(out);
  return out;
}

std::shared_ptr<AnomalyContextRecorder> NewAnomalyContextRecorder(const std::string& name, int size,
                                                                  bool read) {
  return std::make_shared<AnomalyContextRecorder>(name, size, read);
}

}  // namespace mv::logprocessors
