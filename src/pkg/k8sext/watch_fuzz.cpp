// Whatever a watch stream's line holds, decoding it and reading its times end without fault, and
// a time that reads has the shape of an RFC 3339 time in UTC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz_seeds.h"
#include "pkg/k8sext/client.h"
#include "pkg/k8sext/records.h"

// Lines as the API server writes them, and the times alone.
MV_FUZZ_SEEDS(
    R"({"type":"ADDED","object":{"apiVersion":"v1","metadata":{"namespace":"default","uid":"u1"},)"
    R"("involvedObject":{"kind":"Pod","namespace":"default","name":"web-1"},"reason":"Pulled",)"
    R"("message":"pulled \"img\"","type":"Normal","firstTimestamp":"2030-03-01T08:30:00Z",)"
    R"("lastTimestamp":"2030-03-01T08:30:00.5Z","count":3}})"
    "\n",
    R"({"type":"MODIFIED","object":{"reason":"r","lastTimestamp":"2024-02-29T8:05:59.123456789Z"}})",
    R"({"type":"DELETED","object":{"lastTimestamp":null,"count":2147483647}})",
    R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old"}})",
    "2030-03-01T08:30:00Z", "1999-12-31T23:59:59.999999999Z", "2262-04-11T23:47:16.854775807Z",
    "1677-09-21T00:12:43.145224192Z")

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTime(std::string_view text) {
  auto t = mv::k8sext::ParseUTCTimestamp(text);
  if (!t) return;
  Check(text.size() >= 19 && text.back() == 'Z' && text[4] == '-' && text[7] == '-');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  CheckTime(line);
  auto ev = mv::k8sext::DecodeWatchedEvent(line);
  if (!ev) return 0;
  CheckTime(ev->Object.LastTimestamp);
  CheckTime(ev->Object.FirstTimestamp);
  (void)ev->String();
  (void)ev->PlusString();
  return 0;
}
