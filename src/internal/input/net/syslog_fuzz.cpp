// Whatever the bytes, a record parses without fault into a line that starts with its time and
// ends with exactly the newline the line adds; detection and the parts agree on the format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/input/net/syslog.h"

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
