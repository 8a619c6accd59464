// The two stages that turn a container's log stream into records: `FrameDemuxer` takes the
// engine's multiplexed frames apart, and `RecordScanner` cuts the joined payload bytes with a
// split function.
//
// Both are push-driven: the engine client hands the body over in the pieces the socket delivers,
// and each piece flows through at once, so a slow ingester holds the socket (back-pressure)
// instead of a buffer growing. Records are views into the caller's piece when they lie within it
// and into the scanner's own buffer (at most `max_token` bytes, reused) when they span pieces.
//
// Thread-safety: each instance belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/bufioext/scanner.h"

namespace mv::input::docker {

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kMaxFramePayload = 65536;
inline constexpr size_t kMaxRecordSize = 65536;
// Kind of the error a sink or emitter returns to end a stream on purpose (the tailer's stop).
inline constexpr std::string_view kKindStopped = "stopped";

// Splits the engine's framed stream: per frame, byte 0 is the stream (1 stdout, 2 stderr),
// bytes 4-7 the payload length (big-endian, at most 65536), then the payload. Payloads of both
// streams go to the sink in arrival order; frame boundaries mean nothing to the records.
class FrameDemuxer {
 public:
  // Receives payload bytes; an error ends the stream with that error.
  using Sink = std::function<base::Status(std::string_view payload)>;

  // Feeds the next piece of the stream. Fails on a bad stream byte or length, or with the sink's
  // error; after a failure the demuxer must not be fed again.
  base::Status Feed(std::string_view data, const Sink& sink);
  // The stream ended: fine at a frame boundary, an error inside a header or a payload.
  base::Status Finish() const;

 private:
  unsigned char header_[kFrameHeaderSize] = {};
  size_t header_len_ = 0;
  uint32_t payload_len_ = 0;
  uint32_t payload_left_ = 0;
};

// Plain lines for a container: a record ends at "\n" (not part of it), a "\r" before it is
// dropped, and the bytes after the last "\n" are a record at the end. Data of the scanner's limit
// without a line feed is handed on in pieces.
bufioext::SplitResult PlainLines(std::string_view data, bool at_eof);

// Cuts bytes into records with a split function, as `bufioext::Scanner` does, but fed by the
// caller. A record may not grow past `max_token` bytes: when that much is held without a cut, a
// split function that asks for pieces gets the bytes as if the input ended there and the scan
// reads on; any other ends the stream with "token too long".
class RecordScanner {
 public:
  // One record, valid only during the call; `piece` is true for a part of a record that was cut
  // at the limit (the rest of the record follows). Returning an error ends the scan with it.
  using Emit = std::function<base::Status(std::string_view record, bool piece)>;

  explicit RecordScanner(bufioext::SplitFunc split, size_t max_token = kMaxRecordSize);

  base::Status Feed(std::string_view data, const Emit& emit);
  // The input ended: hands out what is held as the split function decides at the end of input,
  // and empties the scanner so that it can serve a new stream.
  base::Status Finish(const Emit& emit);
  // Forgets what is held (a stream broke and its unfinished record is dropped).
  void Reset();

  size_t held() const { return end_ - start_; }

 private:
  // Cuts the records of `view`; returns how many bytes of it were consumed.
  base::Result<size_t> Cut(std::string_view view, bool at_eof, const Emit& emit);
  // Cut for `PlainLines`, without a call through the split function per record.
  base::Result<size_t> CutLines(std::string_view view, bool at_eof, const Emit& emit);
  base::Status Hand(std::string_view token, bool piece, const Emit& emit);

  bufioext::SplitFunc split_;
  const bool plain_;  // split_ is PlainLines
  const size_t max_token_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool after_piece_ = false;
  int empty_tokens_ = 0;
};

// One container log stream from its raw body to records: the demuxer (unless the container has a
// terminal, whose output is unframed), then the scanner. The tailer feeds it from the engine
// client's body callback; one reader serves one stream after another.
class StreamReader {
 public:
  StreamReader(bufioext::SplitFunc split, RecordScanner::Emit emit);

  // A new stream starts; `tty`: its bytes are not framed.
  void Begin(bool tty);
  // The next piece of the body. An error (a bad frame, a split failure, the emitter's error)
  // ends the stream: feed nothing more before `End`.
  base::Status Feed(std::string_view chunk);
  // The stream ended with `read_status` (a broken connection is an error). Hands on what the
  // scanner holds unless the content was at fault, and returns the first error of the stream:
  // that of the content, of the read, or of a frame cut short by the end.
  base::Status End(base::Status read_status);

 private:
  RecordScanner::Emit emit_;
  RecordScanner scanner_;
  FrameDemuxer demux_;
  FrameDemuxer::Sink sink_;
  bool tty_ = false;
  std::optional<base::Error> content_err_;
};

}  // namespace mv::input::docker
