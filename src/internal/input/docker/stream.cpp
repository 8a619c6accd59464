/*
 * Turns a container's log body, arriving in pieces of whatever size, into records. `StreamReader`
 * passes each piece through the demuxer, or straight to the scanner for a terminal, and the
 * scanner calls the emitter before `Feed` returns. Both stages keep their position in members
 * between calls, so a header, payload or record may be split at any byte. An error from the
 * emitter travels back along the same path and is kept until the next `Begin`. The order of calls
 * is `Begin`, then `Feed` for each piece, then `End`.
 */
#include "internal/input/docker/stream.h"

#include <algorithm>
#include <cstring>

#include "base/sprintf.h"

namespace mv::input::docker {

namespace {
// A split function that keeps handing out empty tokens without consuming would spin forever.
constexpr int kMaxEmptyTokens = 100;
}  // namespace

// `payload_left_` is the state: zero means header bytes are being gathered, anything else means
// payload is passing through. An empty frame leaves it at zero, so the next byte starts another
// header.
base::Status FrameDemuxer::Feed(std::string_view data, const Sink& sink) {
  while (!data.empty()) {
    if (payload_left_ == 0) {
      const size_t take = std::min(kFrameHeaderSize - header_len_, data.size());
      std::memcpy(header_ + header_len_, data.data(), take);
      header_len_ += take;
      data.remove_prefix(take);
      if (header_len_ < kFrameHeaderSize) return base::Ok();
      header_len_ = 0;
      if (header_[0] != 1 && header_[0] != 2) {
        return base::Fail(
            base::Sprintf("bad frame: stream byte %d, want 1 or 2", static_cast<int>(header_[0])));
      }
      // Each byte is widened first; left alone it would be promoted to `int`, and a top byte of
      // 128 or more would shift into the sign bit. Bytes 0, 0, 1, 44 give 300.
      const uint32_t len = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                           (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
      if (len > kMaxFramePayload) {
        return base::Fail(
            base::Sprintf("bad frame: payload length %d over %d bytes", len, kMaxFramePayload));
      }
      payload_len_ = len;
      payload_left_ = len;
      continue;
    }
    const size_t take = std::min<size_t>(payload_left_, data.size());
    payload_left_ -= static_cast<uint32_t>(take);
    if (auto st = sink(data.substr(0, take)); !st) return st;
    data.remove_prefix(take);
  }
  return base::Ok();
}

base::Status FrameDemuxer::Finish() const {
  if (header_len_ > 0) {
    return base::Fail(base::Sprintf("unexpected EOF: frame header cut short after %d of %d bytes",
                                    header_len_, kFrameHeaderSize));
  }
  if (payload_left_ > 0) {
    return base::Fail(
        base::Sprintf("unexpected EOF: frame payload cut short, %d of %d bytes missing",
                      payload_left_, payload_len_));
  }
  return base::Ok();
}

bufioext::SplitResult PlainLines(std::string_view data, bool at_eof) {
  bufioext::SplitResult r = bufioext::ScanLines(data, at_eof);
  r.pieces = true;
  return r;
}

// `target` yields a pointer only when the function object holds exactly this function pointer
// type, so a lambda wrapping `PlainLines` takes the general path. `plain_` reads `split_`, which
// must therefore stay declared before it. A limit of 0 is raised to 1, since an empty window could
// not advance.
RecordScanner::RecordScanner(bufioext::SplitFunc split, size_t max_token)
    : split_(std::move(split)),
      plain_([this] {
        using Fn = bufioext::SplitResult (*)(std::string_view, bool);
        const Fn* fn = split_.target<Fn>();
        return fn != nullptr && *fn == &PlainLines;
      }()),
      max_token_(std::max<size_t>(max_token, 1)) {}

void RecordScanner::Reset() {
  start_ = end_ = 0;
  after_piece_ = false;
  empty_tokens_ = 0;
}

// With a limit of 4, "abcd\n\n" gives the piece "abcd", then an empty token that is swallowed,
// then a real empty record.
base::Status RecordScanner::Hand(std::string_view token, bool piece, const Emit& emit) {
  // The line feed that ends a record cut into pieces must not come out as an empty record.
  const bool skip = after_piece_ && !piece && token.empty();
  after_piece_ = piece;
  if (skip) return base::Ok();
  return emit(token, piece);
}

base::Result<size_t> RecordScanner::CutLines(std::string_view view, bool at_eof, const Emit& emit) {
  // The same records as PlainLines through Cut, found with one memchr per record.
  size_t used = 0;
  while (used < view.size()) {
    const char* p = view.data() + used;
    // The line feed must lie inside the window too, so a line of exactly `max_token_` bytes comes
    // out as a piece and its line feed is met in the next round.
    const size_t window = std::min(view.size() - used, max_token_);
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', window));
    size_t len = 0;
    bool piece = false;
    if (nl != nullptr) {
      len = static_cast<size_t>(nl - p);
      used += len + 1;
    } else if (at_eof || window == max_token_) {
      len = window;
      used += window;
      piece = !at_eof;
    } else {
      break;
    }
    if (len > 0 && p[len - 1] == '\r') --len;
    if (auto st = Hand(std::string_view(p, len), piece, emit); !st) return base::Fail(st.error());
  }
  return used;
}

base::Result<size_t> RecordScanner::Cut(std::string_view view, bool at_eof, const Emit& emit) {
  if (plain_) return CutLines(view, at_eof, emit);
  size_t used = 0;
  // At the end of input the split function is called even with nothing left, which lets it hand
  // out a last empty token.
  while (used < view.size() || (at_eof && used == view.size())) {
    std::string_view rest = view.substr(used);
    // No record is longer than the limit: the split function sees at most that much.
    std::string_view window = rest.substr(0, std::min(rest.size(), max_token_));
    bufioext::SplitResult r = split_(window, at_eof);
    if (r.error) return base::Fail(std::move(*r.error));
    if (r.advance > window.size()) return base::Fail(std::string(bufioext::kErrNegativeAdvance));
    bool piece = false;
    if (!r.token && r.advance == 0) {
      if (at_eof || window.size() < max_token_) break;  // needs more bytes, or nothing is left
      if (!r.pieces) {
        return base::Fail(
            base::Error(std::string(bufioext::kErrTooLong), std::string(bufioext::kKindTooLong)));
      }
      // The window is full and cannot grow, so the function is asked again as if the input ended
      // here. It must now consume or yield something, or the loop would repeat on the same bytes.
      r = split_(window, true);
      if (r.error) return base::Fail(std::move(*r.error));
      if (r.advance > window.size() || (r.advance == 0 && !r.token)) {
        return base::Fail(std::string(bufioext::kErrNoProgress));
      }
      piece = true;
    }
    used += r.advance;
    if (!r.token) continue;
    if (r.advance > 0) {
      // Only tokens that consume nothing add up, and the count carries over between calls: 100 in
      // a row pass, the 101st fails.
      empty_tokens_ = 0;
    } else if (++empty_tokens_ > kMaxEmptyTokens) {
      return base::Fail(std::string(bufioext::kErrNoProgress));
    }
    if (auto st = Hand(*r.token, piece, emit); !st) return base::Fail(st.error());
    // Another call would see the same empty input and could yield this token again, so it counts
    // as the last.
    if (at_eof && r.advance == 0 && used == view.size()) break;
  }
  return used;
}

// After a buffered cut fewer than `max_token_` bytes stay held, because a full window is either
// cut or refused. Once they are moved to the front there is room for at least one more byte, so
// every round makes progress.
base::Status RecordScanner::Feed(std::string_view data, const Emit& emit) {
  while (!data.empty()) {
    if (held() == 0) {
      // Nothing held: cut straight from the caller's bytes and keep only an unfinished tail.
      auto used = Cut(data, false, emit);
      if (!used) return base::Fail(used.error());
      data.remove_prefix(*used);
      // Cut stops early only for want of bytes, so what is left is shorter than the limit.
      if (buf_.size() < max_token_) buf_.resize(max_token_);
      std::memcpy(buf_.data(), data.data(), data.size());
      start_ = 0;
      end_ = data.size();
      return base::Ok();
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, held());
      end_ -= start_;
      start_ = 0;
    }
    const size_t take = std::min(max_token_ - end_, data.size());
    std::memcpy(buf_.data() + end_, data.data(), take);
    end_ += take;
    data.remove_prefix(take);
    auto used = Cut(std::string_view(buf_.data() + start_, held()), false, emit);
    if (!used) return base::Fail(used.error());
    start_ += *used;
    if (held() == 0) start_ = end_ = 0;
  }
  return base::Ok();
}

base::Status RecordScanner::Finish(const Emit& emit) {
  auto used = Cut(std::string_view(buf_.data() + start_, held()), true, emit);
  // Done before the error check, so the scanner is empty for the next stream even when the last
  // cut failed.
  Reset();
  if (!used) return base::Fail(used.error());
  return base::Ok();
}

// `sink_` captures `this`, so a reader must stay at its address; a copy's sink would feed the
// original's scanner.
StreamReader::StreamReader(bufioext::SplitFunc split, RecordScanner::Emit emit)
    : emit_(std::move(emit)), scanner_(std::move(split)) {
  sink_ = [this](std::string_view payload) { return scanner_.Feed(payload, emit_); };
}

void StreamReader::Begin(bool tty) {
  tty_ = tty;
  demux_ = FrameDemuxer();
  scanner_.Reset();
  content_err_.reset();
}

base::Status StreamReader::Feed(std::string_view chunk) {
  if (content_err_) return base::Fail(*content_err_);
  base::Status st = tty_ ? sink_(chunk) : demux_.Feed(chunk, sink_);
  if (!st) content_err_ = st.error();
  return st;
}

// A content error wins and drops the held bytes. Otherwise the read error comes first, then a
// frame cut short, then an error from the final flush, which runs in all three cases.
base::Status StreamReader::End(base::Status read_status) {
  if (content_err_) {
    scanner_.Reset();
    return base::Fail(*content_err_);
  }
  base::Status st = std::move(read_status);
  if (st && !tty_) st = demux_.Finish();
  // Bytes held when the stream broke or ended are still records.
  base::Status flushed = scanner_.Finish(emit_);
  if (st && !flushed) st = flushed;
  return st;
}

}  // namespace mv::input::docker
