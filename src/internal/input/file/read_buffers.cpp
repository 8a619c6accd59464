#include "internal/input/file/read_buffers.h"

#include <algorithm>
#include <utility>

namespace mv::input::file {

ReadBuffers& ReadBuffers::Shared() {
  // Never destroyed: tailers of static objects may give buffers back during exit.
  static ReadBuffers* buffers = new ReadBuffers();
  return *buffers;
}

std::string ReadBuffers::Take(size_t size) {
  size_t fresh = size;  // the capacity of a new buffer, when no kept one is handed out
  {
    std::lock_guard lock(mu_);
    size_t fit = kept_.size();
    size_t largest = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t cap = kept_[i].capacity();
      if (cap >= size && (fit == kept_.size() || cap < kept_[fit].capacity())) fit = i;
      if (largest == kept_.size() || cap > kept_[largest].capacity()) largest = i;
    }
    const size_t used = out_bytes_ + kept_bytes_;
    const size_t room = used < budget_ ? budget_ - used : 0;
    size_t pick = fit;
    if (pick == kept_.size() && room < size) {
      // Others read at once: the largest kept one, or a new one of what room is left, and a
      // smaller read.
      if (largest < kept_.size() && kept_[largest].capacity() >= room) {
        pick = largest;
      } else {
        fresh = std::min(size, std::max(room, kMinChunk));
      }
    }
    if (pick < kept_.size()) {
      std::string out = std::move(kept_[pick]);
      kept_[pick] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= out.capacity();
      out_bytes_ += out.capacity();
      out.clear();
      return out;
    }
    out_bytes_ += fresh;
  }
  std::string out;
  out.reserve(fresh);
  return out;
}

void ReadBuffers::Give(std::string buf) {
  const size_t cap = buf.capacity();
  if (cap < kMinChunk) return;
  std::vector<std::string> freed;  // let go of outside the lock
  std::lock_guard lock(mu_);
  // A buffer that was not taken from here (or grew since) is not counted out twice.
  out_bytes_ -= std::min(out_bytes_, cap);
  // A larger buffer serves more reads: smaller kept ones make way for it.
  while (kept_bytes_ + cap > keep_ && !kept_.empty()) {
    size_t smallest = 0;
    for (size_t i = 1; i < kept_.size(); ++i) {
      if (kept_[i].capacity() < kept_[smallest].capacity()) smallest = i;
    }
    if (kept_[smallest].capacity() >= cap) break;
    kept_bytes_ -= kept_[smallest].capacity();
    freed.push_back(std::move(kept_[smallest]));
    kept_[smallest] = std::move(kept_.back());
    kept_.pop_back();
  }
  if (kept_bytes_ + cap > keep_ || out_bytes_ + kept_bytes_ + cap > budget_) {
    return;  // freed as `buf` goes
  }
  kept_bytes_ += cap;
  kept_.push_back(std::move(buf));
}

size_t ReadBuffers::kept() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

size_t ReadBuffers::count() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

size_t ReadBuffers::out() const {
  std::lock_guard lock(mu_);
  return out_bytes_;
}

}  // namespace mv::input::file
