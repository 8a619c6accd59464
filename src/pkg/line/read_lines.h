// ReadLines: the lines of one read of a file, as the tailer hands them on in one batch of
// records, told to what runs over those records on the same thread. A step that looks at every
// byte of every line (the literal prefilter) can then look at the read once, for all its lines,
// instead of at each line's bytes on their own.
//
// The tailer opens a `ReadLines::Scope` around handing on a batch: the read's bytes and, for each
// record of the batch (the records lie `stride` bytes apart from `first` on), where its line lies
// in the read. A record's bytes are a copy of its line with a newline after it, so a line is
// listed only where the read holds a newline right after it: the read's bytes at its offset, for
// its size and one more, are then the record's bytes. A line that was completed from an earlier
// read, or cut at its length limit, is not in the read and not listed.
//
// Thread-safety: the open record belongs to the thread that opened it. A scope opened inside
// another on the same thread does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mv::line {

// Where a record's line lies in the read.
struct ReadLine {
  static constexpr size_t kNone = SIZE_MAX;
  size_t offset = kNone;        // kNone: the record's line is not in the read
  size_t size = 0;              // without its newline
  const char* bytes = nullptr;  // the record's own bytes (its line and a newline)
};

class ReadLines {
 public:
  // The open record of this thread; null when none is open.
  static const ReadLines* Current();

  // The line of the record at `record` when `text` are that record's bytes as listed; null
  // otherwise.
  const ReadLine* Find(const void* record, std::string_view text) const {
    const auto* p = static_cast<const char*>(record);
    // Records are asked about in their order: the one after the last found, most of the time.
    size_t i = next_;
    if (first_ + i * stride_ != p) {
      if (p < first_ || stride_ == 0) return nullptr;
      i = static_cast<size_t>(p - first_) / stride_;
      if (first_ + i * stride_ != p) return nullptr;
    }
    if (i >= lines_.size()) return nullptr;
    next_ = i + 1;
    const ReadLine& l = lines_[i];
    if (l.offset == ReadLine::kNone || l.bytes != text.data() || l.size + 1 != text.size()) {
      return nullptr;
    }
    return &l;
  }
  std::string_view read() const { return read_; }
  std::span<const ReadLine> lines() const { return lines_; }
  // Tells one opening from every other on the thread: what was worked out for one read is not
  // taken for the next.
  uint64_t generation() const { return generation_; }

  class Scope {
   public:
    // `lines[i]` belongs to the record at `first` + i * `stride`; both must outlive the scope.
    Scope(std::string_view read, const void* first, size_t stride,
          std::span<const ReadLine> lines);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool mine_ = false;
  };

 private:
  std::string_view read_;
  const char* first_ = nullptr;
  size_t stride_ = 0;
  std::span<const ReadLine> lines_;
  uint64_t generation_ = 0;
  mutable size_t next_ = 0;  // the record after the one found last
  bool open_now_ = false;
};

namespace read_lines_internal {
inline thread_local constinit ReadLines open;
}  // namespace read_lines_internal

inline const ReadLines* ReadLines::Current() {
  const ReadLines& r = read_lines_internal::open;
  return r.open_now_ ? &r : nullptr;
}

inline ReadLines::Scope::Scope(std::string_view read, const void* first, size_t stride,
                               std::span<const ReadLine> lines) {
  ReadLines& r = read_lines_internal::open;
  if (r.open_now_) return;
  r.read_ = read;
  r.first_ = static_cast<const char*>(first);
  r.stride_ = stride;
  r.lines_ = lines;
  r.next_ = 0;
  ++r.generation_;
  r.open_now_ = true;
  mine_ = true;
}

inline ReadLines::Scope::~Scope() {
  if (mine_) read_lines_internal::open.open_now_ = false;
}

}  // namespace mv::line
