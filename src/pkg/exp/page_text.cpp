#include "pkg/exp/page_text.h"

#include <algorithm>
#include <utility>

namespace mv::exp {

PageText::PageText(std::string tail, size_t room) : tail_(std::move(tail)) {
  tail_.clear();
  tail_.reserve(std::max(room, kBlock));
}

void PageText::NotePeak() { tail_peak_ = std::max(tail_peak_, tail_.size()); }

void PageText::Seal() {
  const size_t whole = tail_.size() / kBlock;
  if (whole == 0) return;
  NotePeak();
  for (size_t i = 0; i < whole; ++i) blocks_.emplace_back(tail_.data() + i * kBlock, kBlock);
  sealed_ += whole * kBlock;
  tail_.erase(0, whole * kBlock);  // what is left is less than a block
}

std::string PageText::Finish() {
  Seal();
  NotePeak();
  if (!tail_.empty()) blocks_.emplace_back(tail_);
  sealed_ += tail_.size();
  tail_.clear();
  return std::exchange(tail_, std::string());
}

void PageText::Truncate(size_t size) {
  if (size >= sealed_) {
    tail_.resize(size - sealed_);
    return;
  }
  tail_.clear();
  while (sealed_ > size) {
    const std::string& last = blocks_.back();
    const size_t start = sealed_ - last.size();
    // Where the text ends inside a block, that block's start is the tail again (which keeps its
    // room).
    if (start < size) tail_.assign(last, 0, size - start);
    sealed_ = start;
    blocks_.pop_back();
  }
}

std::string PageText::TakeBlock(size_t i) {
  // Swapped, not moved: a moved-from string need not be empty.
  std::string block;
  block.swap(blocks_[i]);
  return block;
}

std::string PageText::Join() const {
  std::string text;
  text.reserve(size());
  for (const std::string& b : blocks_) text += b;
  text += tail_;
  return text;
}

}  // namespace mv::exp
