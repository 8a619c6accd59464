#include "internal/input/file/read_buffers.h"

#include <utility>

namespace mv::input::file {

ReadBuffers& ReadBuffers::Shared() {
  // Never destroyed: tailers of static objects may give buffers back during exit.
  static ReadBuffers* buffers = new ReadBuffers();
  return *buffers;
}

std::string ReadBuffers::Take(size_t size) {
  {
    std::lock_guard lock(mu_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t cap = kept_[i].capacity();
      if (cap >= size && (best == kept_.size() || cap < kept_[best].capacity())) best = i;
    }
    if (best < kept_.size()) {
      std::string out = std::move(kept_[best]);
      kept_[best] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= out.capacity();
      out.clear();
      return out;
    }
  }
  std::string out;
  out.reserve(size);
  return out;
}

void ReadBuffers::Give(std::string buf) {
  const size_t cap = buf.capacity();
  if (cap < kMinChunk) return;
  std::lock_guard lock(mu_);
  if (kept_bytes_ + cap > keep_) return;  // freed as `buf` goes, outside the lock's work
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

}  // namespace mv::input::file
