// The process-wide logger.
//
// Every part of the agent writes its diagnostic lines through these free functions; there are no
// logger objects. A line reads
//   2024-05-01T12:00:00.123+0200<TAB>INFO<TAB>pipeline/router.cpp:42<TAB>message[<TAB>{json}]
// The caller is taken from the call site automatically (the format text converts implicitly into
// a `FmtLoc` that records std::source_location), so call as `mv::log::Info("x=%d", x)`.
// With no arguments the format text is written unchanged ("100%" stays "100%"); with arguments it
// goes through mv::base::Sprintf. The level is tested before anything is formatted.
//
// Output goes to the standard output until `SetLogFilePath` names a rolling file. Trace lines are
// debug lines of the source files named in "MV_TRACE_FILES". Every written line is handed to the
// self-log record hook; `Panic` and `Fatal` record and flush first. While the lines go to a file,
// `Fatal` also writes its message's first line to the standard error, so that a start that fails
// says why where it was started.
//
// Thread-safety: every function may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sprintf.h"

namespace mv::log {

using Level = int8_t;
inline constexpr Level kDebugLevel = 0;
inline constexpr Level kInfoLevel = 1;
inline constexpr Level kWarnLevel = 2;
inline constexpr Level kErrorLevel = 3;
inline constexpr Level kPanicLevel = 4;  // used by Panic alone; it has no name
inline constexpr Level kFatalLevel = 5;

// Level to name for the five named levels ("debug", "info", "warn", "error", "fatal").
const std::map<Level, std::string>& LevelNames();
// Name to level for the same five names; nullopt for any other name.
std::optional<Level> LevelByName(std::string_view name);
// The word a written line carries: "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "FATAL".
std::string_view LevelWord(Level level);

// A format text together with the place it was written. Built implicitly from a literal or any
// string, so that the caller's file and line come along without being passed.
struct FmtLoc {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FmtLoc(
      const S& text, std::source_location where = std::source_location::current())
      : fmt(text), loc(where) {}
  std::string_view fmt;
  std::source_location loc;
};

// Key/value pairs drawn from a request context and written as a JSON object after the message.
using ContextFields = std::vector<std::pair<std::string, std::string>>;

// The value a panic raises: the panic's message text.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& text) : std::runtime_error(text) {}
};

// Where finished lines go. `Write` receives one whole line, "\n" included.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() {}
};

using RecordSelfLogFn = std::function<void(const std::string& text, Level level)>;
using FlushSelfLogsFn = std::function<void()>;

void NoOpRecordSelfLog(const std::string& text, Level level);
void NoOpFlushSelfLogs();
// The self-log uploader installs its record and flush operations here, and puts the no-op
// defaults back when it stops. Each logging call reads the hook once and calls what it read.
void SetRecordSelfLog(RecordSelfLogFn fn);
void SetFlushSelfLogs(FlushSelfLogsFn fn);

// Sets the level from its name, ignoring case; any other name (the empty one and "panic"
// included) sets info.
void SetLevelWithName(std::string_view name);
Level CurrentLevel();

// Switches the output to a rolling file at `path` (50 MiB per file, 7 old files, 7 days). An
// existing file is rolled over first. From then on lines go to the file only.
void SetLogFilePath(const std::string& path);

// True when trace lines may be written: level debug and "MV_TRACE_FILES" set.
bool TraceOn();

namespace internal {

struct State;
// The current level, readable without locking.
Level LoadLevel();
bool TraceFilesSet();
// Writes a finished entry (message already formatted) and calls the record hook.
void Emit(Level level, const std::source_location& loc, const std::string& text,
          const ContextFields* fields);
// Trace entries: writes only when the caller's file matches the trace-file set.
void EmitTrace(const std::source_location& loc, const std::string& text,
               const ContextFields* fields);
void EmitDebugOnce(const std::source_location& loc, const std::string& text);
[[noreturn]] void EmitPanic(const std::source_location& loc, const std::string& text);
[[noreturn]] void EmitFatal(const std::source_location& loc, const std::string& text);
ContextFields FieldsOf(const void* ctx);

template <typename... Args>
std::string Message(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    return mv::base::Sprintf(fmt, args...);
  }
}

}  // namespace internal

template <typename... Args>
void Debug(FmtLoc fmt, const Args&... args) {
  if (internal::LoadLevel() > kDebugLevel) return;
  internal::Emit(kDebugLevel, fmt.loc, internal::Message(fmt.fmt, args...), nullptr);
}

template <typename... Args>
void Info(FmtLoc fmt, const Args&... args) {
  if (internal::LoadLevel() > kInfoLevel) return;
  internal::Emit(kInfoLevel, fmt.loc, internal::Message(fmt.fmt, args...), nullptr);
}

template <typename... Args>
void Warn(FmtLoc fmt, const Args&... args) {
  if (internal::LoadLevel() > kWarnLevel) return;
  internal::Emit(kWarnLevel, fmt.loc, internal::Message(fmt.fmt, args...), nullptr);
}

// Warn with the fields of a request context after the message.
template <typename Ctx, typename... Args>
void WarnC(const Ctx& ctx, FmtLoc fmt, const Args&... args) {
  if (internal::LoadLevel() > kWarnLevel) return;
  ContextFields fields = internal::FieldsOf(&ctx);
  internal::Emit(kWarnLevel, fmt.loc, internal::Message(fmt.fmt, args...), &fields);
}

template <typename... Args>
void Error(FmtLoc fmt, const Args&... args) {
  if (internal::LoadLevel() > kErrorLevel) return;
  internal::Emit(kErrorLevel, fmt.loc, internal::Message(fmt.fmt, args...), nullptr);
}

// A debug line written only when the calling file is named in "MV_TRACE_FILES". Guard costly
// arguments with `if (TraceOn())`.
template <typename... Args>
void Trace(FmtLoc fmt, const Args&... args) {
  if (!TraceOn()) return;
  internal::EmitTrace(fmt.loc, internal::Message(fmt.fmt, args...), nullptr);
}

template <typename Ctx, typename... Args>
void TraceC(const Ctx& ctx, FmtLoc fmt, const Args&... args) {
  if (!TraceOn()) return;
  ContextFields fields = internal::FieldsOf(&ctx);
  internal::EmitTrace(fmt.loc, internal::Message(fmt.fmt, args...), &fields);
}

// A debug line written only the first time its formatted text occurs in the process (whatever
// the level was then). Always formats, arguments or not.
template <typename... Args>
void DebugOnce(FmtLoc fmt, const Args&... args) {
  internal::EmitDebugOnce(fmt.loc, mv::base::Sprintf(fmt.fmt, args...));
}

// Records and flushes the self-log hooks, writes a PANIC line, then throws PanicError with the
// text. At level fatal it writes and records nothing, but still throws: the caller relies on not
// going on past a panic.
template <typename... Args>
[[noreturn]] void Panic(FmtLoc fmt, const Args&... args) {
  std::string text = internal::Message(fmt.fmt, args...);
  if (internal::LoadLevel() > kPanicLevel) throw PanicError(text);
  internal::EmitPanic(fmt.loc, text);
}

// Writes the running threads at info, records and flushes the self-log hooks, writes a FATAL line
// with the calling thread's stack, and ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatal(FmtLoc fmt, const Args&... args) {
  internal::EmitFatal(fmt.loc, internal::Message(fmt.fmt, args...));
}

// ---- Test hooks ------------------------------------------------------------------------------

// Replaces the output writer; nullptr puts the standard output back. Returns the previous one.
std::shared_ptr<Writer> SetWriterForTest(std::shared_ptr<Writer> writer);
// Replaces the clock used for line times; an empty function restores the system clock.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// Re-reads the trace-file set from `spec` as if it were "MV_TRACE_FILES".
void SetTraceFilesForTest(std::string_view spec);
// Forgets every DebugOnce text.
void ResetDebugOnceForTest();

// The time part of a line: "2006-01-02T15:04:05.000-0700", or "...Z" when the offset is zero.
std::string FormatLineTime(std::chrono::system_clock::time_point t, long utc_offset_seconds);
// The caller part of a line: last directory, "/", file name, ":", line.
std::string ShortCaller(std::string_view file, unsigned line);

}  // namespace mv::log
