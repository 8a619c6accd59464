// Whatever the bytes, a record parses without fault into a line that starts with its time and
// ends with exactly the newline the line adds; detection and the parts agree on the format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_seeds.h"
#include "internal/input/net/syslog.h"

// Both formats, both kinds of time, zones, fractions, structured data and the fall-backs.
MV_FUZZ_SEEDS("<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed",
              "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time",
              "<13>1 2026-01-02T03:04:05+02:00 host app 1 m [ex@1 a=\"b\\\"]c\" d=\"e\"][x@2] body",
              "<14>1 - h a - - - \xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", "<0>1 - - - - - -",
              "<13>Jan  5 01:02:03 host su[12]: hi there",
              "<86>Dec 05 23:59:59 web01 sshd: accepted",
              "<13>2026-01-02T03:04:05.5+02:00 host app: msg", "<191>Feb 29 00:00:00 host tag[1]:",
              "57 <34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - Hello", "<34>a host x")

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv::input::net;
  std::string_view record(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  Parts p = ParseRecord(record, now);
  if (p.rfc5424 != IsRFC5424(record)) std::abort();
  if (p.priority < 0 || p.priority > 191 || p.facility != p.priority / 8 ||
      p.severity != p.priority % 8) {
    std::abort();
  }
  std::string line;
  AppendLine(p, &line);
  if (!line.starts_with("timestamp:") || line.back() != '\n') std::abort();
  // Parts are cut from the record, never longer than it.
  if (p.content.size() > record.size() || p.message.size() > record.size()) std::abort();
  return 0;
}
