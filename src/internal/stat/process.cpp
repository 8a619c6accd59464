/*
 * Picks the processes to watch and publishes their CPU and memory shares as gauges. A round starts
 * in CollectProcesses, which reads the total memory, lists the processes, passes them through a
 * Filter, measures those that remain and hands the figures to the gauge tables. A Filter pairs two
 * Matchers: the include side accepts a process and gives it its alias, the exclude side can only
 * turn it away. A process whose details or memory cannot be read drops out alone, while a failure
 * to read the total memory ends the round.
 */
#include "internal/stat/process.h"

#include <algorithm>
#include <chrono>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::stat {
namespace {

// Counted in UTF-8 characters, not bytes, so an alias can take up to 100 bytes.
constexpr size_t kAliasChars = 25;

// A fixed ASCII set that does not depend on the locale; vertical tab is not in it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "/usr/bin/" gives "bin", "/" stays "/" thanks to the size checks, and an empty path gives ".".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? "." : path);
}

}  // namespace

// Cuts first and then turns each run of whitespace into one underscore, so "my  app" becomes
// "my_app". Spaces count towards the limit, and a long input full of them ends up shorter than 25
// characters.
std::string Sanitize(std::string_view s) {
  // Cut at a character boundary: a UTF-8 character starts with any byte but 10xxxxxx.
  size_t chars = 0, end = 0;
  for (; end < s.size(); ++end) {
    if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the 26th character, so `end` stops right behind the last byte
    // of the 25th.
    if (chars == kAliasChars) break;
    ++chars;
  }
  std::string out;
  out.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    if (IsSpace(s[i])) {
      // Looks back at the input, not the output: an underscore already there does not absorb the
      // space after it, and "a_ b" becomes "a__b".
      if (i == 0 || !IsSpace(s[i - 1])) out += '_';
      continue;
    }
    out += s[i];
  }
  return out;
}

Matcher::Matcher(std::vector<std::string> users, const std::vector<std::string>& cmds)
    : users_(std::move(users)) {
  RE2::Options opts;
  // RE2 would otherwise print the error itself, besides the log line below.
  opts.set_log_errors(false);
  for (const auto& c : cmds) {
    // RE2 objects cannot be copied; sharing them lets copies of a Matcher use the same compiled
    // pattern.
    auto re = std::make_shared<const RE2>(c, opts);
    if (!re->ok()) {
      log::Error("invalid process cmdline regex: %v", re->error());
      continue;
    }
    cmds_.push_back(std::move(re));
  }
}

std::vector<std::string> Matcher::CmdTexts() const {
  std::vector<std::string> out;
  for (const auto& re : cmds_) out.push_back(re->pattern());
  return out;
}

// Returns the alias of a matching process. An empty user list accepts any user, an empty pattern
// list any command line, and otherwise the first pattern that matches decides.
std::optional<std::string> Matcher::Match(const Process& p) const {
  if (!users_.empty() && std::find(users_.begin(), users_.end(), p.User) == users_.end()) {
    return std::nullopt;
  }
  if (cmds_.empty()) return p.Exe;
  for (const auto& re : cmds_) {
    re2::StringPiece group[2];
    const int groups = re->NumberOfCapturingGroups();
    // Slot 0 is the whole match and slot 1 the first group; further groups are not used.
    const int n = groups > 0 ? 2 : 1;
    if (!re->Match(p.Cmd, 0, p.Cmd.size(), RE2::UNANCHORED, group, n)) continue;
    if (groups == 0) return p.Exe;
    const auto& names = re->CapturingGroupNames();
    // A named first group gives its name as the alias, not the text it caught:
    // "(?P<proxy>nginx.*)" yields "proxy". Unnamed, "(\w+)\.jar" on "java app.jar" yields "app".
    if (auto it = names.find(1); it != names.end() && !it->second.empty()) {
      return Sanitize(it->second);
    }
    // A group that took no part in the match captured nothing.
    return Sanitize(group[1].data() == nullptr
                        ? std::string_view()
                        : std::string_view(group[1].data(), group[1].size()));
  }
  return std::nullopt;
}

std::optional<std::string> Filter::Match(const Process& p) const {
  std::optional<std::string> alias = include_.Match(p);
  // Tests whether there is an alias, not whether it has text: an empty one from an empty capture
  // is still a match.
  if (!alias) return std::nullopt;
  // A matcher without users and patterns matches every process, so an unset exclude side has to be
  // ruled out before it is asked.
  if (!exclude_.Empty() && exclude_.Match(p)) return std::nullopt;
  return alias;
}

std::vector<Filter> ProcessGroupsToFilter(const std::vector<records::ProcessGroup>& groups) {
  std::vector<Filter> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    out.emplace_back(Matcher(g.Include.Users, g.Include.Cmds),
                     Matcher(g.Exclude.Users, g.Exclude.Cmds));
  }
  return out;
}

ProcessList GetOsProcesses(base::HostStats& host) {
  std::vector<pid_t> pids;
  ProcessList out;
  // A failed listing looks the same to the caller as a machine without processes.
  if (!host.Pids(pids)) return out;
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    // A process that ended or denies access while listed is left out; the later questions are
    // not asked.
    auto user = host.ProcessUser(pid);
    if (!user) continue;
    auto cmd = host.ProcessCmdline(pid);
    if (!cmd) continue;
    auto exe = host.ProcessExe(pid);
    if (!exe) continue;
    Process p;
    p.Pid = pid;
    p.User = std::move(*user);
    p.Cmd = std::move(*cmd);
    // "/usr/sbin/nginx" becomes "nginx". Match returns this as the alias when no capture group
    // supplies one, so it is sanitized here.
    p.Exe = Sanitize(BaseName(*exe));
    out.push_back(std::move(p));
  }
  return out;
}

ProcessList ProcessCollector::GetProcesses(const Filter& filter) {
  ProcessList all = lister_();
  // Asked once, so that both trace blocks agree and the filter texts are not built when nobody
  // reads them.
  const bool trace = log::TraceOn();
  if (trace) {
    log::Trace("All processes: ");
    for (const auto& p : all) {
      log::Trace("\tprocess pid:%d user:%s cmd:%s ", p.Pid, p.User, p.Cmd);
    }
  }
  ProcessList kept;
  for (auto& p : all) {
    std::optional<std::string> alias = filter.Match(p);
    if (!alias) continue;
    p.Alias = std::move(*alias);
    // Empties the element of `all`, so the full list has to be traced before this loop.
    kept.push_back(std::move(p));
  }
  if (trace) {
    log::Trace("Filter include.users: %v include.cmds :%v exclude.users: %v exclude.cmds %v",
               filter.include().users(), filter.include().CmdTexts(), filter.exclude().users(),
               filter.exclude().CmdTexts());
    log::Trace("Filtered processes: ");
    for (const auto& p : kept) {
      log::Trace("\tmonitoring process pid:%d user:%s cmd:%s ", p.Pid, p.User, p.Cmd);
    }
  }
  return kept;
}

base::Result<ProcessMetric> ProcessCollector::GetMetrics(const Process& p, uint64_t total_memory) {
  ProcessMetric m;
  m.Alias = p.Alias;
  m.Pid = p.Pid;
  m.User = p.User;
  // A failed CPU query counts as 0 percent, as does a process that started this very moment.
  if (auto cpu = host_.ProcessCPUInfo(p.Pid)) {
    m.CreateTimeMs = cpu->create_time_ms;
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count();
    const double elapsed = static_cast<double>(now_ms - cpu->create_time_ms) / 1000.0;
    // An average over the whole life of the process, not the current load: 30 CPU seconds in 120
    // seconds give 25. Several busy threads can pass 100. The check also covers a start time ahead
    // of the clock.
    if (elapsed > 0) m.CPU = 100 * cpu->times.Total() / elapsed;
  }
  auto mem = host_.ProcessMemoryInfo(p.Pid);
  if (!mem) return base::Fail(mem.error());
  // Uses the virtual size, which can exceed the physical memory: 8 GiB on a 4 GiB machine gives
  // 200. An unknown total of 0 gives 0 instead of a division by zero.
  m.Memory = total_memory == 0 ? 0 : static_cast<double>(mem->vms) / total_memory * 100;
  return m;
}

std::vector<ProcessMetric> ProcessCollector::GetProcessMetrics(const Filter& filter,
                                                               uint64_t total_memory) {
  std::vector<ProcessMetric> out;
  for (const auto& p : GetProcesses(filter)) {
    auto m = GetMetrics(p, total_memory);
    // A process may end between the listing and this query, so the failure is just traced and the
    // others go on.
    if (!m) {
      log::Trace("Unable to collect process metric, err: %v", m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

void ProcessCollector::CollectProcesses(std::string_view tag, const RegistryList& registries,
                                        const Filter& filter) {
  auto mem = host_.Memory();
  // Without the total no share can be computed; the gauges keep the values of the previous round.
  if (!mem) {
    log::Error("Collecting system memory failed: %v \n", mem.error());
    return;
  }
  // Both figures go out under the same pid, alias, user and start time, so they land in one
  // process entry and share its label.
  for (const auto& m : GetProcessMetrics(filter, mem->total)) {
    gauges_.UpdateProcessMetricValue(tag, registries, m.Alias, m.Pid, m.User, m.CreateTimeMs,
                                     "cpu_perc.value", m.CPU);
    gauges_.UpdateProcessMetricValue(tag, registries, m.Alias, m.Pid, m.User, m.CreateTimeMs,
                                     "mem_perc.value", m.Memory);
  }
}

}  // namespace mv::stat
