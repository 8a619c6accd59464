// The container collector: the running containers' figures through the engine's API.

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/runtime/cpu_tracker.h"
#include "internal/stat/beater.h"
#include "pkg/log/log.h"

namespace mv::stat {
namespace {

using nlohmann::json;

// Walks nested objects key by key and gives null as soon as a key is missing or a step is not an
// object. The result points into `j` and is valid only as long as that document is. A key that
// holds JSON null still gives a non-null pointer.
const json* At(const json& j, std::initializer_list<const char*> path) {
  const json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Turns whatever the engine sent into a counter without throwing: missing values, negative numbers
// and non-numbers become 0, and fractions are cut off.
uint64_t U64(const json* v) {
  if (v == nullptr) return 0;
  // The unsigned check comes first because nlohmann's `is_number_integer` is true for unsigned
  // values too, and reading a value above the signed range as `int64_t` would make it look
  // negative.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : v->get<uint64_t>();
  if (v->is_number_float())
    return v->get<double>() < 0 ? 0 : static_cast<uint64_t>(v->get<double>());
  return 0;
}

uint64_t U64At(const json& j, std::initializer_list<const char*> path) { return U64(At(j, path)); }

// A difference of counters that went backwards is no use: 0 rather than a wrapped huge number.
uint64_t Delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// Nanoseconds since the epoch of an RFC 3339 time with optional fraction; none when malformed.
std::optional<int64_t> ParseRFC3339(std::string_view s) {
  // Reads exactly `len` digits and checks the bounds first, so callers may pass positions beyond
  // the end. Signs and spaces are refused.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Twenty characters are the shortest valid form, 19 for date and time plus "Z". Testing the size
  // first makes the fixed indexes below valid.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits after the ninth are read but dropped, since they are finer than a nanosecond.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
    }
    // Shorter fractions are padded to nine digits: ".5" becomes 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is subtracted later, so 12:00:00+02:00 gives 7200 seconds here and ends up as
    // 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text malformed.
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Rejects dates the calendar does not have, such as 30 February, before they are turned into a
  // day count.
  if (!ymd.ok()) return std::nullopt;
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return secs * 1'000'000'000 + frac;
}

// A missing, non-text or malformed time gives 0, the same value as the epoch itself.
int64_t TimeAt(const json& j, const char* key) {
  const json* v = At(j, {key});
  if (v == nullptr || !v->is_string()) return 0;
  return ParseRFC3339(v->get_ref<const std::string&>()).value_or(0);
}

double HostCPUPercentage(const json& j, std::string_view body, bool windows) {
  if (windows) {
    // The engine gives Windows CPU time in 100 ns units over the sample's interval.
    const int64_t interval_ns = TimeAt(j, "read") - TimeAt(j, "preread");
    const uint64_t procs = U64At(j, {"num_procs"});
    // The most CPU time the processors could have given in the interval. One second with 4
    // processors is 1000000000 / 100 * 4 = 40000000 units, so a use of 10000000 units is 25
    // percent.
    const uint64_t possible =
        interval_ns > 0 ? static_cast<uint64_t>(interval_ns / 100) * procs : 0;
    // Covers a missing processor count and an interval that is empty or negative, and keeps the
    // division below from dividing by zero.
    if (possible == 0) return 0;
    const uint64_t used = Delta(U64At(j, {"cpu_stats", "cpu_usage", "total_usage"}),
                                U64At(j, {"precpu_stats", "cpu_usage", "total_usage"}));
    return static_cast<double>(used) / static_cast<double>(possible) * 100;
  }
  // This helper takes the answer's text and not the parsed document, which is why the body is
  // passed along. When it gives no value the figure is 0.
  return runtime::CPUPercentFromStats(body).value_or(0);
}

// Adds up the entries of one operation over the whole list. Letter case in the answer does not
// matter, but `op` must be lower case because only the answer's side is lowered: "Read" matches
// "read".
uint64_t BlkioSum(const json& j, std::string_view op) {
  const json* list = At(j, {"blkio_stats", "io_service_bytes_recursive"});
  if (list == nullptr || !list->is_array()) return 0;
  uint64_t sum = 0;
  for (const auto& e : *list) {
    const json* o = At(e, {"op"});
    if (o == nullptr || !o->is_string()) continue;
    const auto& text = o->get_ref<const std::string&>();
    // Equal lengths are required first, which rules out prefixes and keeps the index below within
    // both texts.
    if (text.size() != op.size()) continue;
    bool same = true;
    for (size_t i = 0; i < op.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == op[i];
    }
    if (same) sum += U64At(e, {"value"});
  }
  return sum;
}

void NetSums(const json& j, uint64_t& rx, uint64_t& tx) {
  // Set before the early return, so a container without networks reports 0 and not the caller's
  // old values.
  rx = tx = 0;
  const json* nets = At(j, {"networks"});
  if (nets == nullptr || !nets->is_object()) return;
  // Traffic is summed over the container's interfaces; 100 bytes on one and 50 on another give
  // 150.
  for (const auto& [name, n] : nets->items()) {
    rx += U64At(n, {"rx_bytes"});
    tx += U64At(n, {"tx_bytes"});
  }
}

}  // namespace

std::string ContainerOSType(std::string_view body) {
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return "linux";
  // The private working set counts by its mere presence, even at 0, while the other three must be
  // above 0. JSON that is not an object has none of them and so counts as "linux".
  const bool windows = U64At(j, {"num_procs"}) > 0 ||
                       At(j, {"memory_stats", "privateworkingset"}) ||
                       U64At(j, {"storage_stats", "read_size_bytes"}) > 0 ||
                       U64At(j, {"storage_stats", "write_size_bytes"}) > 0;
  return windows ? "windows" : "linux";
}

base::Result<ContainerFigures> ParseContainerStats(std::string_view body,
                                                   std::string_view os_type) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail("failed to unmarshal error invalid container statistics JSON");
  }
  const bool windows = os_type == "windows";
  ContainerFigures f;
  const double kernel =
      static_cast<double>(U64At(j, {"cpu_stats", "cpu_usage", "usage_in_kernelmode"}));
  const double user =
      static_cast<double>(U64At(j, {"cpu_stats", "cpu_usage", "usage_in_usermode"}));
  // These two are shares of the container's own CPU time since it started, not of the host's.
  // Kernel 10 and user 30 give 25 and 75 percent. A container that has used no time keeps both at
  // 0.
  if (kernel + user > 0) {
    f.cpu_system_perc = kernel / (kernel + user) * 100;
    f.cpu_user_perc = user / (kernel + user) * 100;
  }
  f.cpu_host_perc = HostCPUPercentage(j, body, windows);
  // Windows gets no memory total, and so its used percentage below stays 0 as well.
  f.memory_total = windows ? 0 : static_cast<double>(U64At(j, {"memory_stats", "limit"}));
  if (os_type == "linux") {
    // The page cache is taken out of the usage: 500 used with 100 of cache gives 400, which is 40
    // percent of a limit of 1000. A cache larger than the usage gives 0. An OS type other than the
    // two known ones leaves the figure at 0.
    f.memory_used = static_cast<double>(
        Delta(U64At(j, {"memory_stats", "usage"}), U64At(j, {"memory_stats", "stats", "cache"})));
  } else if (windows) {
    f.memory_used = static_cast<double>(U64At(j, {"memory_stats", "privateworkingset"}));
  }
  f.memory_used_perc = f.memory_total > 0 ? f.memory_used / f.memory_total * 100 : 0;
  if (windows) {
    f.disk_read_bytes = static_cast<double>(U64At(j, {"storage_stats", "read_size_bytes"}));
    f.disk_write_bytes = static_cast<double>(U64At(j, {"storage_stats", "write_size_bytes"}));
  } else {
    f.disk_read_bytes = static_cast<double>(BlkioSum(j, "read"));
    f.disk_write_bytes = static_cast<double>(BlkioSum(j, "write"));
  }
  uint64_t rx = 0, tx = 0;
  NetSums(j, rx, tx);
  f.net_received_bytes = static_cast<double>(rx);
  f.net_sent_bytes = static_cast<double>(tx);
  return f;
}

// Requires a connected `cli_`, which Beat checks before calling. When the list itself fails, it
// returns before the clean-up, so a failing engine does not cost the known containers their
// gauges.
base::Status Beater::CollectDocker(const RegistryList& regs) {
  auto list = cli_->ContainerList(ctx_);
  if (!list) {
    return base::Fail(base::Error::Wrap(
        "error occurred in docker auto discovery err: " + list.error().message(), list.error()));
  }
  seen_.clear();
  for (const auto& c : *list) {
    // Recorded before the statistics are asked for, so a container that is listed but fails this
    // time is still passed to the clean-up as present.
    seen_.push_back(c.id);
    auto body = cli_->ContainerStatsOnce(ctx_, c.id);
    // Stopping cancels the requests: leave the gauges as they are rather than clean up after a
    // list that was not measured.
    if (ctx_->Done()) return base::Fail(ctx_->Err().error());
    if (!body) {
      // One container that went away or fails must not hold back the others, nor their clean-up.
      log::Error("error occurred in docker stats err: %v", body.error());
      continue;
    }
    // The body is parsed once to tell the OS type and once more for the figures, because the type
    // decides which fields are read.
    auto figures = ParseContainerStats(*body, ContainerOSType(*body));
    if (!figures) {
      log::Error("%v", figures.error());
      continue;
    }
    // The same reference is used for all ten figures, so they are filed under one container id and
    // label.
    const ContainerRef ref{c.id, ContainerLabel(c.image, c.id)};
    const ContainerFigures& f = *figures;
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "cpu_system_perc.value", f.cpu_system_perc);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "cpu_user_perc.value", f.cpu_user_perc);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "cpu_host_perc.value", f.cpu_host_perc);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "memory_total.value", f.memory_total);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "memory_used.value", f.memory_used);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "memory_used_perc.value", f.memory_used_perc);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "disk_read_bytes.value", f.disk_read_bytes);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "disk_write_bytes.value", f.disk_write_bytes);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "net_received_bytes.value",
                                     f.net_received_bytes);
    gauges().UpdateDockerMetricValue(tag_, regs, ref, "net_sent_bytes.value", f.net_sent_bytes);
  }
  // Reached only when the whole list was walked. An empty list is passed on as well, so that
  // gauges of containers that have all ended do not stay behind.
  gauges().RemoveDockerGaugesExcept(regs, seen_);
  return base::Ok();
}

}  // namespace mv::stat
