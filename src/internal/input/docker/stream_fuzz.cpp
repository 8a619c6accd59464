// The container engine's framed log stream: however the body arrives in pieces, the demuxer
// hands on the same payload bytes and fails at the same frame with the same error, and the
// reader cuts the same records from it (none longer than the record limit), so that where the
// socket's reads fall never changes what a container logged.
//
// The first byte picks the size of the pieces and whether the stream is a terminal's (unframed);
// the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_seeds.h"
#include "internal/input/docker/stream.h"

using namespace std::literals;

// Frames of both streams, a line across frames, an empty frame, carriage returns, a header and a
// payload cut short, a bad stream byte, a length over the bound; a terminal's plain bytes.
MV_FUZZ_SEEDS("\x02\x01\0\0\0\0\0\0\x06hello\n\x02\0\0\0\0\0\0\x04err\n"sv,
              "\x07\x01\0\0\0\0\0\0\x03par\x01\0\0\0\0\0\0\x05tial\n\x01\0\0\0\0\0\0\0"sv,
              "\x0c\x01\0\0\0\0\0\0\x07"
              "a\r\nb\r\n\x02\0\0\0\0\0\0\x02z\n"sv,
              "\x04\x01\0\0\0\0\0\0\x09only four"sv, "\x06\x01\0\0\0\0\0"sv,
              "\x02\x03\0\0\0\0\0\0\x01x"sv, "\x08\x01\0\0\0\0\x01\0\x01"sv,
              "\x02\x01\0\0\0\0\x01\0\0"sv, "\x01plain terminal\r\nlines\n"sv)

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Demuxed {
  std::string payload;
  bool failed = false;
  std::string error;
  bool finished = false;  // the end fell on a frame boundary
};

Demuxed Demux(std::string_view body, size_t piece) {
  using mv::input::docker::FrameDemuxer;
  Demuxed out;
  FrameDemuxer demux;
  const FrameDemuxer::Sink sink = [&](std::string_view p) {
    Check(p.size() <= mv::input::docker::kMaxFramePayload);
    out.payload += p;
    return mv::base::Ok();
  };
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    if (auto st = demux.Feed(chunk, sink); !st) {
      out.failed = true;
      out.error = st.error().message();
      return out;
    }
  }
  out.finished = demux.Finish().has_value();
  return out;
}

struct Read {
  std::vector<std::pair<std::string, bool>> records;  // record, piece
  bool ok = false;
  std::string error;
};

Read ReadStream(std::string_view body, size_t piece, bool tty) {
  Read out;
  mv::input::docker::StreamReader reader(mv::input::docker::PlainLines,
                                         [&](std::string_view rec, bool is_piece) {
                                           Check(rec.size() <= mv::input::docker::kMaxRecordSize);
                                           Check(rec.find('\n') == std::string_view::npos);
                                           out.records.emplace_back(rec, is_piece);
                                           return mv::base::Ok();
                                         });
  reader.Begin(tty);
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    if (!reader.Feed(chunk)) break;
  }
  auto st = reader.End(mv::base::Ok());
  out.ok = st.has_value();
  if (!st) out.error = st.error().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool tty = data[0] % 2 == 1;
  const size_t piece = data[0] / 2 % 13 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Demuxed whole = Demux(body, body.size() + 1);
  const Demuxed pieces = Demux(body, piece);
  Check(whole.failed == pieces.failed && whole.error == pieces.error);
  Check(whole.payload == pieces.payload && whole.finished == pieces.finished);
  // Payload bytes come only from the body, each frame adding a header of its own.
  Check(whole.payload.size() <= body.size());

  const Read one = ReadStream(body, body.size() + 1, tty);
  const Read many = ReadStream(body, piece, tty);
  Check(one.ok == many.ok && one.error == many.error);
  Check(one.records == many.records);
  // A framed stream that decodes cleanly gives the records of its payload.
  if (!tty && !whole.failed && whole.finished) {
    const Read plain = ReadStream(whole.payload, piece, /*tty=*/true);
    Check(plain.ok && plain.records == one.records);
  }
  return 0;
}
