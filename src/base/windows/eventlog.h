// The Windows event log as the agent reads it: open one channel by name, read its new records in
// batches, close it.
//
// `EventLog` is the reader callers use (the event-log input polls one per channel);
// `EventLogs` makes readers. Where there is no Windows event log, `RecordedEventLogs` stands in:
// channels hold records that are appended to them (by tests, or by whatever feeds the stand-in),
// and its readers apply the same rules a real reader does: at most `batch_read_size` records per
// read, records older than `ignore_older` at the moment of reading skipped, and the end of the
// channel either "wait" (no error: the next read sees what came since) or "stop" (an error).
// A read never blocks: it returns at once with what is there.
//
// Thread-safety: `RecordedEventLogs` may be used from several threads at once; one `EventLog` is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"

namespace mv::base {

// The platform's text for a channel that does not exist.
inline constexpr std::string_view kEventChannelNotFound =
    "The specified channel could not be found.";
// The text of a read at the end of a channel whose reader was told to stop there.
inline constexpr std::string_view kNoMoreEvents = "No more data is available.";

inline constexpr std::string_view kNoMoreEventsWait = "wait";
inline constexpr std::string_view kNoMoreEventsStop = "stop";

// One event as the reader gives it.
struct EventRecord {
  SysTime time;          // when the event was created (system time, UTC)
  std::string channel;   // the channel it belongs to
  std::string level;     // the level name, such as "Information"; may be empty
  std::string computer;  // the computer that logged it; may be empty
  std::string message;   // the rendered message; may be empty
  std::string file;      // the log file it came from; empty when read from a channel
  // The Windows-specific part of the record. A record read from a real channel always has it
  // with its event id; the stand-in lets either be left out.
  bool has_winlog = true;
  std::optional<uint32_t> event_id;
  // The record number within its channel, given by the channel when the record is appended.
  uint64_t record_number = 0;
};

// The reader's settings.
struct EventLogConfig {
  std::string name;                               // the channel
  std::string no_more_events{kNoMoreEventsWait};  // "wait" or "stop"
  int batch_read_size = 1024;                     // records per read at most
  std::chrono::nanoseconds ignore_older{0};       // 0: keep records of any age
};

// Where a reader resumes: empty to start at the channel's beginning (the age rule then decides).
struct EventLogState {
  std::string name;
  uint64_t record_number = 0;
  SysTime timestamp{};
  std::string bookmark;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Opens the channel at `state`. Fails with kEventChannelNotFound for an unknown channel.
  virtual Status Open(const EventLogState& state) = 0;
  // The next records, in channel order, at most the batch size; may be empty.
  virtual Result<std::vector<EventRecord>> Read() = 0;
  // Closing a reader that is not open does nothing.
  virtual Status Close() = 0;
  virtual const std::string& Name() const = 0;
};

class EventLogs {
 public:
  virtual ~EventLogs() = default;
  // A reader with `config`, not yet open; fails when the settings are not valid.
  virtual Result<std::unique_ptr<EventLog>> New(const EventLogConfig& config) = 0;
};

// Checks the settings: a channel name, "wait" or "stop", a positive batch size, no negative age.
Status ValidateEventLogConfig(const EventLogConfig& config);

// Channels of recorded events, read by its readers on `clock`.
class RecordedEventLogs : public EventLogs {
 public:
  explicit RecordedEventLogs(Clock& clock = RealClock());
  ~RecordedEventLogs() override;

  // Makes the channel `name` when it does not exist yet.
  void AddChannel(const std::string& name);
  // Appends `record` to its channel (made when missing); the record's channel name is
  // `channel`. Returns the record number it got (1 for the first record of a channel).
  uint64_t Append(const std::string& channel, EventRecord record);
  // Records appended to `channel` so far.
  size_t Size(const std::string& channel) const;

  Result<std::unique_ptr<EventLog>> New(const EventLogConfig& config) override;

  struct Channel;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
};

// The process-wide event log: a `RecordedEventLogs` on the real clock.
RecordedEventLogs& DefaultEventLogs();

}  // namespace mv::base
