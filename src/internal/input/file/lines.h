// LineCutter: cuts the chunks that the file tailer reads into whole lines.
//
// A chunk rarely ends at a line's end, so the unfinished end of each chunk is held back and
// completed by the next one. An unfinished line that is already `limit` bytes long (10000) is not
// held: it is handed on as a line of its own, so a writer that never ends its line cannot make the
// tailer hold ever more. While the tailer is still catching up on a file that grew by more than
// one chunk, the unfinished end is held up to `catch_up_limit` bytes instead, so that a line cut
// only by the chunk size comes out whole, as it would from one large read. Lines that are empty or
// only white space are dropped.
//
// Thread-safety: none; one cutter belongs to the tailer's task.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/line/separator.h"

namespace mv::input::file {

inline constexpr size_t kUnfinishedLineLimit = 10000;

class LineCutter {
 public:
  explicit LineCutter(size_t limit = kUnfinishedLineLimit, size_t catch_up_limit = size_t{1} << 20)
      : limit_(limit), catch_up_limit_(catch_up_limit < limit ? limit : catch_up_limit) {}

  // Calls `on_line(line)` for each complete, non-blank line of what was held plus `chunk`, in
  // order; `line` comes without its newline. `more` tells that the file holds more bytes right
  // after this chunk.
  template <typename F>
  void Cut(std::string_view chunk, bool more, F&& on_line) {
    if (chunk.empty()) return;
    const size_t limit = more ? catch_up_limit_ : limit_;
    const bool ends_with_newline = chunk.back() == '\n';
    std::string_view rest = chunk;
    if (!incomplete_.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      if (nl == nullptr) {
        // Still no end: the whole held text plus the chunk is the unfinished last piece.
        incomplete_.append(rest);
        if (incomplete_.size() >= limit) {
          Emit(incomplete_, on_line);
          incomplete_.clear();
        }
        return;
      }
      const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
      incomplete_.append(rest.substr(0, i));
      Emit(incomplete_, on_line);
      incomplete_.clear();
      rest.remove_prefix(i + 1);
    }
    while (!rest.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      if (nl == nullptr) break;
      const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
      Emit(rest.substr(0, i), on_line);
      rest.remove_prefix(i + 1);
    }
    if (!ends_with_newline && !rest.empty()) {
      if (rest.size() < limit) {
        incomplete_.assign(rest);
      } else {
        Emit(rest, on_line);
      }
    }
  }

  // The held-back end of the last chunk.
  const std::string& incomplete() const { return incomplete_; }
  // Holds `text` as if it were the unfinished end of a chunk cut before (an earlier reader's).
  void Restore(std::string text) { incomplete_ = std::move(text); }

 private:
  template <typename F>
  static void Emit(std::string_view piece, F& on_line) {
    if (!line::IsBlank(piece)) on_line(piece);
  }

  const size_t limit_;
  const size_t catch_up_limit_;
  std::string incomplete_;
};

}  // namespace mv::input::file
