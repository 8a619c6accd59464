// A syslog connection's stream, octet-counted (RFC 6587, whose counts are not decoded) or framed
// by line feeds, is cut into the same records however its reads fall: a record never spans what
// the split ends, records stay within the record limit, and each parses with detection and
// parser agreeing (a record that starts with a count is never read as RFC 5424).
//
// The first byte picks the split (lines, or a pattern at each PRI or each count and PRI) and the
// size of the reads; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_seeds.h"
#include "internal/input/net/server.h"
#include "internal/input/net/syslog.h"
#include "internal/input/net/tailer.h"

using namespace std::literals;

// Octet-counted frames back to back, with line feeds, with counts that lie, cut short; plain
// lines with and without carriage returns. The first byte of each is the mode.
MV_FUZZ_SEEDS(
    "\x00"
    "57 <34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root'"sv,
    "\x01"
    "30 <13>Jan  5 01:02:03 host a: x31 <13>Jan  5 01:02:03 host a: yy"sv,
    "\x02"
    "33 <13>1 2026-01-02T03:04:05Z h a - - - one\n34 <13>1 2026-01-02T03:04:05Z h a - - - two\n"sv,
    "\x05"
    "99 <14>short\n3 <1>\n0 \n"sv,
    "\x10"
    "<13>Jan  5 01:02:03 host su[12]: hi\r\n<86>Dec 05 23:59:59 web01 sshd: ok\n"sv,
    "\x22"
    "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time"sv,
    "\x31"
    "12 <34>1 - - - - - -\n\n\n7 <0>x\r"sv,
    "\x00\n\n\n"sv,
    "\x04"
    "18446744073709551616 <191>1 - h a - - - x"sv)

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Cut {
  std::vector<std::string> records;
  bool stopped = false;
};

// The records of `stream` read `read` bytes at a time (0: in one read that ends the stream),
// the end coming as a read of its own, as a socket tells it.
Cut Run(const mv::bufioext::SplitFunc& split, std::string_view stream, size_t read) {
  using mv::input::net::StreamCutter;
  Cut out;
  StreamCutter cutter(&split);
  auto emit = [&](std::string_view rec) {
    Check(rec.size() <= mv::input::net::kMaxRecordSize);
    out.records.emplace_back(rec);
  };
  if (read == 0) {
    out.stopped = cutter.Feed(stream, true, emit).has_value();
    return out;
  }
  while (!stream.empty()) {
    const std::string_view chunk = stream.substr(0, read);
    stream.remove_prefix(chunk.size());
    if (cutter.Feed(chunk, false, emit)) {
      out.stopped = true;
      return out;
    }
    Check(cutter.held() < mv::input::net::kMaxRecordSize);
  }
  out.stopped = cutter.Feed({}, true, emit).has_value();
  Check(cutter.held() == 0 || out.stopped);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv::input::net;
  if (size == 0) return 0;
  static const mv::bufioext::SplitFunc kSplits[] = {
      StreamSplit(GetSplitFunc("")),
      StreamSplit(GetSplitFunc(R"(<\d{1,3}>)")),
      StreamSplit(GetSplitFunc(R"(\d+ <\d{1,3}>)")),
  };
  const mv::bufioext::SplitFunc& split = kSplits[data[0] % 3];
  const size_t read = data[0] / 3 % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Cut whole = Run(split, stream, 0);
  const Cut pieces = Run(split, stream, read);
  // Inputs stay far below the record limit: nothing may end the stream.
  Check(!whole.stopped && !pieces.stopped);
  Check(whole.records == pieces.records);
  std::string joined;
  for (const std::string& rec : pieces.records) joined += rec;
  if (data[0] % 3 == 0) {
    for (const std::string& rec : pieces.records) Check(rec.find('\n') == std::string::npos);
  } else {
    // A pattern cuts before each match and keeps every byte.
    Check(joined == stream);
  }

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  for (const std::string& rec : pieces.records) {
    const Parts p = ParseRecord(rec, now);
    Check(p.rfc5424 == IsRFC5424(rec));
    const size_t blank = rec.find(' ');
    if (blank != std::string::npos && blank > 0 && rec.find_first_not_of("0123456789") == blank) {
      Check(!p.rfc5424);
    }
  }
  return 0;
}
