// A buffered stream scanner driven by a split function.
//
// Inputs that read an endless byte stream (a container's log stream, a TCP connection) cut it
// into records with a `Scanner`: it keeps the bytes not yet consumed and asks a `SplitFunc`,
// again and again, how many bytes to consume and which token, if any, they make. A token may not
// grow past the maximum token size (65536 bytes unless `Buffer` says otherwise); data that holds
// no split point within that size ends the scan with `kErrTooLong`, unless the split function
// asks for it to be handed on in pieces (`SplitResult::pieces`). A failed read ends the input:
// the bytes held are still split as at the end of the input before the error is reported.
//
// A Scanner belongs to one task. A SplitFunc must keep no state of its own if it is to be shared
// by the scanners of several tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::bufioext {

// What a split function answers for one call. `token` views the data passed in (or any storage
// that outlives the call); no token means "nothing to hand out yet".
struct SplitResult {
  size_t advance = 0;
  std::optional<std::string_view> token;
  std::optional<base::Error> error;
  // With an answer that asks for more: when the scanner holds as many bytes as it may, it asks
  // again as though the input had ended there, hands that answer on and reads on, instead of
  // ending the scan with kErrTooLong. Record splits want this, so that one runaway record does
  // not end the stream.
  bool pieces = false;
};

// Called with all unconsumed bytes and whether the input has ended. The data is empty only when
// the input has ended. Consuming nothing and giving no token makes the scanner read more, or,
// once the input has ended, ends the scan.
using SplitFunc = std::function<SplitResult(std::string_view data, bool at_eof)>;

// Reads up to `n` bytes into `buf`. Returns the number read; 0 means the input has ended.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

inline constexpr size_t kMaxScanTokenSize = 64 * 1024;

inline constexpr std::string_view kErrTooLong = "token too long";
inline constexpr std::string_view kErrNegativeAdvance =
    "split function returns advance beyond data";
inline constexpr std::string_view kErrNoProgress = "too many empty tokens without progressing";
inline constexpr std::string_view kKindTooLong = "token_too_long";

// The stock line splitter: each token is one line without its "\n" and without a "\r" right
// before it. The last line of the input counts even without a "\n"; an input that ends with
// "\n" gives no empty last token.
SplitResult ScanLines(std::string_view data, bool at_eof);

class Scanner {
 public:
  explicit Scanner(ReadFunc read);

  // Replaces the split function; call before the first Scan.
  void Split(SplitFunc split) { split_ = std::move(split); }

  // Sets the largest token the scanner holds (and so the largest buffer it grows to); call
  // before the first Scan. `initial` is the first buffer size.
  void Buffer(size_t initial, size_t max_token_size);

  // Advances to the next token. False at the end of the input or on an error (see `Err`).
  bool Scan();

  // The current token; valid until the next call of Scan.
  std::string_view Token() const { return token_; }
  std::string Text() const { return std::string(token_); }

  // The first error met, or none when the scan ended because the input ended. A read error is
  // reported once the bytes held before it have been handed out.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  // Makes room and reads once more. False when the scan must end with err_ set.
  bool Fill();
  std::string_view Held() const { return {buf_.data() + start_, end_ - start_}; }
  // What one answer of the split function leaves Scan to do.
  enum class Step { kToken, kEnd, kConsumed, kMore };
  Step Apply(SplitResult r);

  ReadFunc read_;
  SplitFunc split_ = ScanLines;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  size_t max_token_size_ = kMaxScanTokenSize;
  std::string_view token_;
  std::optional<base::Error> err_;
  bool eof_ = false;
  bool done_ = false;
  int empty_tokens_ = 0;
};

// A ReadFunc over a fixed text that hands out at most `max_read` bytes per call, for callers that
// scan data already in memory and for exercising read boundaries.
ReadFunc StringReader(std::string data, size_t max_read = 4096);

}  // namespace mv::bufioext
