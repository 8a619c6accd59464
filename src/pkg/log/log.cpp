#include "pkg/log/log.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/log/rolling_file.h"

namespace mv::log {
namespace {

using Clock = std::chrono::system_clock;

// The standard output, written with one write call per line so that lines of concurrent
// callers never interleave.
class StdoutWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(1, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string msg = mv::base::Sprintf("%v write error: write /dev/stdout: %s\n", Clock::now(),
                                            std::strerror(errno));
        ssize_t ignored = ::write(2, msg.data(), msg.size());
        (void)ignored;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
};

using ClockFn = std::function<Clock::time_point()>;

// A replaceable shared reference. The lock is held only while the pointer is copied, never while
// the referenced writer or hook runs, so a slow output does not hold up a replacement.
template <typename T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<T> v = nullptr) : v_(std::move(v)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<T> v) { exchange(std::move(v)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(v, v_);
    return v;  // released outside the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace

namespace internal {

struct State {
  std::atomic<Level> level{kInfoLevel};
  std::mutex mu;  // taken by SetLogFilePath and SetLevelWithName
  Slot<Writer> writer{std::make_shared<StdoutWriter>()};
  // Set while the lines go to a file, where whoever started the process does not see them.
  std::atomic<bool> on_file{false};
  Slot<const RecordSelfLogFn> record;
  Slot<const FlushSelfLogsFn> flush;
  Slot<const ClockFn> clock;
  std::atomic<bool> clock_set{false};  // a clock was ever put in `clock`
  std::vector<std::string> trace_files;
  std::atomic<bool> trace_set{false};
  std::mutex once_mu;
  std::unordered_set<std::string> once;

  State() {
    const char* env = std::getenv("MV_TRACE_FILES");
    if (env != nullptr) SetTraceFiles(env);
  }

  void SetTraceFiles(std::string_view spec) {
    trace_files.clear();
    if (!spec.empty()) {
      for (const auto& part : mv::base::SplitAndTrim(spec, ",")) trace_files.push_back(part);
    }
    trace_set.store(!trace_files.empty());
  }
};

namespace {

// Created on first use and never destroyed, so that logging from static destructors and from
// threads still running at exit stays valid.
State& S() {
  static State* state = new State();
  return *state;
}

// Touch the state during static initialisation so that "MV_TRACE_FILES" is read at start-up,
// before other threads exist.
[[maybe_unused]] const bool kStateReady = (S(), true);

Clock::time_point Now() {
  // The replaceable clock is for tests: the lock of its slot is taken only once one was set.
  if (!S().clock_set.load(std::memory_order_acquire)) return Clock::now();
  auto c = S().clock.load();
  return c && *c ? (*c)() : Clock::now();
}

// The path of the calling file below the source root ("pkg/line/separator.cpp"), or the whole
// path when it lies elsewhere.
std::string_view SourceRelative(std::string_view file) {
  size_t pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return file.substr(pos + 5);
  if (file.starts_with("src/")) return file.substr(4);
  return file;
}

// The caller part of a line: the file's last directory and name, and its line number.
struct Caller {
  std::string_view file;
  char digits[12];
  size_t digits_size;
  size_t size() const { return file.size() + 1 + digits_size; }
};

Caller CallerOf(std::string_view file, unsigned line) {
  Caller c;
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file = file.substr(prev + 1);
  }
  c.file = file;
  c.digits_size = static_cast<size_t>(
      std::to_chars(c.digits, c.digits + sizeof(c.digits), line).ptr - c.digits);
  return c;
}

void AppendCaller(std::string& out, const Caller& c) {
  out.append(c.file);
  out.push_back(':');
  out.append(c.digits, c.digits_size);
}

// The time part of a line before its milliseconds ("2006-01-02T15:04:05.") and its zone ("Z",
// "-0700") for one second at one offset. Each thread keeps the last it wrote: most of its lines
// fall in the second of the one before.
struct SecondStamp {
  bool valid = false;
  int64_t second = 0;  // shifted by the offset
  long offset = 0;
  char head[kSecondTextSize + 1];
  char zone[40];
  size_t zone_size = 0;
};

// At most the size of the time part.
constexpr size_t kLineTimeRoom = kSecondTextSize + 4 + sizeof(SecondStamp::zone);

void AppendLineTime(std::string& out, Clock::time_point t, long utc_offset_seconds) {
  thread_local SecondStamp stamp;
  const MillisTime at = ShiftedMillis(t, utc_offset_seconds);
  if (!stamp.valid || stamp.second != at.second || stamp.offset != utc_offset_seconds) {
    WriteSecondText(at.second, ':', stamp.head);
    stamp.head[kSecondTextSize] = '.';
    if (utc_offset_seconds == 0) {
      stamp.zone[0] = 'Z';
      stamp.zone_size = 1;
    } else {
      long off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
      const int n = std::snprintf(stamp.zone, sizeof(stamp.zone), "%c%02ld%02ld",
                                  utc_offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
      stamp.zone_size = std::min(static_cast<size_t>(n), sizeof(stamp.zone) - 1);
    }
    stamp.second = at.second;
    stamp.offset = utc_offset_seconds;
    stamp.valid = true;
  }
  char milli[3];
  for (int i = 2, m = at.milli; i >= 0; --i, m /= 10) milli[i] = static_cast<char>('0' + m % 10);
  out.append(stamp.head, sizeof(stamp.head));
  out.append(milli, sizeof(milli));
  out.append(stamp.zone, stamp.zone_size);
}

std::string BuildLine(Level level, const std::source_location& loc, std::string_view text,
                      const ContextFields* fields) {
  Clock::time_point now = Now();
  std::time_t tt = Clock::to_time_t(now);
  if (Clock::from_time_t(tt) > now) tt--;
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::string_view word = LevelWord(level);
  const Caller caller = CallerOf(loc.file_name(), loc.line());
  std::string line;
  // The whole line in one allocation, unless fields follow the text.
  line.reserve(kLineTimeRoom + 1 + word.size() + 1 + caller.size() + 1 + text.size() + 1);
  AppendLineTime(line, now, tm.tm_gmtoff);
  line.push_back('\t');
  line.append(word);
  line.push_back('\t');
  AppendCaller(line, caller);
  line.push_back('\t');
  line.append(text);
  if (fields != nullptr && !fields->empty()) {
    mv::base::JsonWriter w;
    w.BeginObject();
    for (const auto& [k, v] : *fields) w.Key(k).String(v);
    w.EndObject();
    line.push_back('\t');
    line.append(w.str());
  }
  line.push_back('\n');
  return line;
}

// The writer's own level filter: only entries at or above the current level get out.
void WriteLine(Level level, const std::string& line) {
  if (level < S().level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<Writer> w = S().writer.load();
  if (w) w->Write(line);
}

void Record(const std::string& text, Level level) {
  auto fn = S().record.load();
  if (fn && *fn) (*fn)(text, level);
}

void Flush() {
  auto fn = S().flush.load();
  if (fn && *fn) (*fn)();
}

// The calling thread's stack, one frame per line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string sym = symbols != nullptr ? symbols[i] : "?";
    // "binary(mangled+0x1f) [0x...]": show the function by its readable name.
    size_t open = sym.find('(');
    size_t plus = sym.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = sym.substr(open + 1, plus - open - 1);
      int status = 0;
      char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && readable != nullptr) {
        sym = sym.substr(0, open + 1) + readable + sym.substr(plus);
      }
      std::free(readable);
    }
    out += "\t";
    out += sym;
    out += "\n";
  }
  std::free(symbols);
  return out;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

// Every thread of the process by name and by what it waits on, grouped, with counts. The
// platform shows other threads' stacks only to a debugger, so each group is named by the
// thread name and the kernel wait point.
std::string ThreadDump() {
  std::map<std::string, int> groups;
  int total = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string name = ReadSmallFile(base + "/comm");
      std::string wchan = ReadSmallFile(base + "/wchan");
      if (wchan.empty() || wchan == "0") wchan = "running";
      groups[name + " [" + wchan + "]"]++;
      total++;
    }
    ::closedir(d);
  }
  std::vector<std::pair<std::string, int>> sorted(groups.begin(), groups.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = mv::base::Sprintf("%d threads:", total);
  for (size_t i = 0; i < sorted.size(); i++) {
    out += mv::base::Sprintf("%s %d x %s", i == 0 ? "" : ",", sorted[i].second, sorted[i].first);
  }
  return out;
}

Level LoadLevel() { return S().level.load(std::memory_order_relaxed); }

bool TraceFilesSet() { return S().trace_set.load(std::memory_order_relaxed); }

void Emit(Level level, const std::source_location& loc, const std::string& text,
          const ContextFields* fields) {
  WriteLine(level, BuildLine(level, loc, text, fields));
  Record(text, level);
}

void EmitTrace(const std::source_location& loc, const std::string& text,
               const ContextFields* fields) {
  const auto& files = S().trace_files;
  bool all = std::find(files.begin(), files.end(), "*") != files.end();
  if (!all) {
    std::string_view where = SourceRelative(loc.file_name());
    bool hit = std::any_of(files.begin(), files.end(), [&](const std::string& part) {
      return where.find(part) != std::string_view::npos;
    });
    if (!hit) return;
  }
  WriteLine(kDebugLevel, BuildLine(kDebugLevel, loc, text, fields));
  Record(text, kDebugLevel);
}

void EmitDebugOnce(const std::source_location& loc, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(S().once_mu);
    if (!S().once.insert(text).second) return;
  }
  if (LoadLevel() > kDebugLevel) return;
  Emit(kDebugLevel, loc, text, nullptr);
}

void EmitPanic(const std::source_location& loc, const std::string& text) {
  Record(text, kFatalLevel);
  Flush();
  WriteLine(kPanicLevel, BuildLine(kPanicLevel, loc, text, nullptr));
  throw PanicError(text);
}

void EmitFatal(const std::source_location& loc, const std::string& text) {
  std::string dump = mv::base::Sprintf("running goroutines: %s", ThreadDump());
  WriteLine(kInfoLevel, BuildLine(kInfoLevel, loc, dump, nullptr));
  Record(dump, kInfoLevel);
  Record(text, kFatalLevel);
  Flush();
  WriteLine(kFatalLevel, BuildLine(kFatalLevel, loc, text, nullptr) + StackTrace());
  if (auto w = S().writer.load()) w->Sync();
  if (S().on_file.load()) {
    // The reason, on one line, for the console or the supervisor that started the process; the
    // file keeps the full entry.
    std::string reason = text.substr(0, text.find('\n'));
    reason.push_back('\n');
    (void)!::write(STDERR_FILENO, reason.data(), reason.size());
  }
  // Ends at once: static destructors would race with threads that are still running.
  std::_Exit(1);
}

ContextFields FieldsOf(const void*) {
  // Request contexts carry no fields of their own yet.
  return {};
}

}  // namespace internal

const std::map<Level, std::string>& LevelNames() {
  static const auto* names = new std::map<Level, std::string>{
      {kDebugLevel, "debug"}, {kInfoLevel, "info"},   {kWarnLevel, "warn"},
      {kErrorLevel, "error"}, {kFatalLevel, "fatal"},
  };
  return *names;
}

std::optional<Level> LevelByName(std::string_view name) {
  for (const auto& [level, n] : LevelNames()) {
    if (n == name) return level;
  }
  return std::nullopt;
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case kDebugLevel:
      return "DEBUG";
    case kInfoLevel:
      return "INFO";
    case kWarnLevel:
      return "WARN";
    case kErrorLevel:
      return "ERROR";
    case kPanicLevel:
      return "PANIC";
    case kFatalLevel:
      return "FATAL";
    default:
      return "INFO";
  }
}

void NoOpRecordSelfLog(const std::string&, Level) {}
void NoOpFlushSelfLogs() {}

void SetRecordSelfLog(RecordSelfLogFn fn) {
  internal::S().record.store(std::make_shared<const RecordSelfLogFn>(std::move(fn)));
}

void SetFlushSelfLogs(FlushSelfLogsFn fn) {
  internal::S().flush.store(std::make_shared<const FlushSelfLogsFn>(std::move(fn)));
}

void SetLevelWithName(std::string_view name) {
  std::lock_guard<std::mutex> lock(internal::S().mu);
  auto level = LevelByName(mv::base::ToLower(name));
  internal::S().level.store(level.value_or(kInfoLevel));
}

Level CurrentLevel() { return internal::LoadLevel(); }

void SetLogFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(internal::S().mu);
  auto file = std::make_shared<RollingFile>(path);
  if (::access(path.c_str(), F_OK) == 0) {
    // A failed roll-over leaves the old file in place; the first write will say more.
    (void)file->Rotate();
  }
  internal::S().writer.store(std::move(file));
  internal::S().on_file.store(true);
}

bool TraceOn() { return internal::LoadLevel() == kDebugLevel && internal::TraceFilesSet(); }

std::shared_ptr<Writer> SetWriterForTest(std::shared_ptr<Writer> writer) {
  if (!writer) writer = std::make_shared<StdoutWriter>();
  internal::S().on_file.store(false);
  return internal::S().writer.exchange(std::move(writer));
}

void SetClockForTest(std::function<Clock::time_point()> clock) {
  internal::S().clock.store(std::make_shared<const ClockFn>(std::move(clock)));
  internal::S().clock_set.store(true, std::memory_order_release);
}

void SetTraceFilesForTest(std::string_view spec) { internal::S().SetTraceFiles(spec); }

void ResetDebugOnceForTest() {
  std::lock_guard<std::mutex> lock(internal::S().once_mu);
  internal::S().once.clear();
}

std::string FormatLineTime(Clock::time_point t, long utc_offset_seconds) {
  std::string out;
  internal::AppendLineTime(out, t, utc_offset_seconds);
  return out;
}

std::string ShortCaller(std::string_view file, unsigned line) {
  const internal::Caller caller = internal::CallerOf(file, line);
  std::string out;
  out.reserve(caller.size());
  internal::AppendCaller(out, caller);
  return out;
}

}  // namespace mv::log
