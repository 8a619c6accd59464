// A page's text held in blocks of one size (`kBlock` bytes each, the last one shorter), as the
// variables page is built and served. With a thousand sources the page runs to megabytes: one
// string of it would be grown by copies into ever larger buffers (each a page's worth of fresh
// memory) and then copied again to be sent. Blocks are written once, and a sender hands each on
// as it is (see base::WriteOwned), so that the page is held once from its first byte to its
// last.
//
// The text is written at its end, the tail: a string whose room is set aside once, so that a
// value written into it is not copied as it grows (room never written costs no memory). `Seal`
// copies the whole blocks out of the tail; it is called only where nothing goes back into what
// was written (between the values of a page, never inside one). The tail outlives the page when
// `Finish` gives it back, so that the next page writes into memory already in use.
//
// A `PageText` is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mv::exp {

class PageText {
 public:
  // With its terminator a block takes 64 KiB, one of tcmalloc's sizes: a block given back is
  // the next one taken on the same thread.
  static constexpr size_t kBlock = (size_t{64} << 10) - 1;

  // `tail`: a string whose room the tail takes (what `Finish` gave back, for instance), emptied;
  // `room`: what the tail sets aside at once, at least a block.
  explicit PageText(std::string tail = {}, size_t room = kBlock);

  // Where the text goes on.
  std::string& tail() { return tail_; }
  // Moves the whole blocks at the start of the tail into blocks of their own.
  void Seal();
  // Ends the text: what is left in the tail becomes the last block. Returns the tail, empty, with
  // its room, for the next page to write into.
  std::string Finish();

  size_t size() const { return sealed_ + tail_.size(); }
  // Drops the text after its first `size` bytes (no more than `size()`); not after `Finish`.
  void Truncate(size_t size);
  // The most the tail has held at a `Seal` or `Finish`: room enough for the next page's tail.
  size_t TailPeak() const { return tail_peak_; }

  // The blocks; after `Finish` they hold the whole text, in order.
  size_t BlockCount() const { return blocks_.size(); }
  std::string_view Block(size_t i) const { return blocks_[i]; }
  // Takes block `i` out (its memory with it); the block is empty from then on.
  std::string TakeBlock(size_t i);

  // The whole text (tail included) in one string.
  std::string Join() const;

 private:
  void NotePeak();

  std::vector<std::string> blocks_;
  size_t sealed_ = 0;  // the bytes in blocks
  std::string tail_;
  size_t tail_peak_ = 0;
};

}  // namespace mv::exp
