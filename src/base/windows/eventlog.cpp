/*
 * Keeps named channels of event records in memory and hands out readers that walk them by index.
 * Append numbers a record and stores it; a reader finds its channel at Open, then shares ownership
 * of it and moves its own position forward on each Read. Two levels of locks are used: the
 * manager's mutex guards the map of channels, a channel's mutex guards its records, and the first
 * is released before the second is taken. A reader has to be opened before it can read.
 */
#include "base/windows/eventlog.h"

#include <functional>
#include <utility>

#include "base/sprintf.h"

namespace mv::base {

struct RecordedEventLogs::Channel {
  mutable std::mutex mu;
  std::vector<EventRecord> records;  // record n is at index n-1
};

namespace {

class RecordedEventLog : public EventLog {
 public:
  RecordedEventLog(EventLogConfig config,
                   std::function<std::shared_ptr<RecordedEventLogs::Channel>()> find, Clock& clock)
      : config_(std::move(config)), find_(std::move(find)), clock_(clock) {}

  // The channel is looked up here and not when the reader is made, so a channel added between New
  // and Open is found.
  Status Open(const EventLogState& state) override {
    auto ch = find_();
    if (ch == nullptr) return Fail(std::string(kEventChannelNotFound));
    std::lock_guard lock(ch->mu);
    channel_ = std::move(ch);
    // A record number doubles as the index of the record after it: resuming after record 2 starts
    // at index 2, which is record 3. Zero starts at the beginning.
    next_ = state.record_number;
    // A number past the end, such as 9 in a channel of 3 records, starts at index 3 and so sees
    // just what is appended later.
    if (next_ > channel_->records.size()) next_ = channel_->records.size();
    return Ok();
  }

  Result<std::vector<EventRecord>> Read() override {
    if (channel_ == nullptr) return Fail(Sprintf("event log %s is not open", config_.name));
    std::vector<EventRecord> out;
    const bool age_rule = config_.ignore_older.count() > 0;
    const SysTime oldest = clock_.Now() - config_.ignore_older;
    std::lock_guard lock(channel_->mu);
    const auto& recs = channel_->records;
    const auto batch = static_cast<size_t>(config_.batch_read_size);
    while (next_ < recs.size() && out.size() < batch) {
      // The position moves on even for a record the age rule drops, so a dropped record is not
      // looked at again and takes no place in the batch.
      const EventRecord& r = recs[next_++];
      if (age_rule && r.time < oldest) continue;
      out.push_back(r);
    }
    // The stop error waits until there is nothing to hand over: a last, partly filled batch is
    // returned first and the read after it fails.
    if (out.empty() && next_ >= recs.size() && config_.no_more_events == kNoMoreEventsStop) {
      return Fail(std::string(kNoMoreEvents));
    }
    return out;
  }

  Status Close() override {
    channel_.reset();
    return Ok();
  }

  const std::string& Name() const override { return config_.name; }

 private:
  const EventLogConfig config_;
  const std::function<std::shared_ptr<RecordedEventLogs::Channel>()> find_;
  // The reader holds references to the manager (inside find_) and to the clock, so both must
  // outlive its use.
  Clock& clock_;
  std::shared_ptr<RecordedEventLogs::Channel> channel_;
  size_t next_ = 0;  // index of the next record to look at
};

}  // namespace

Status ValidateEventLogConfig(const EventLogConfig& config) {
  if (config.name.empty()) return Fail(std::string("event log name is required"));
  if (config.no_more_events != kNoMoreEventsWait && config.no_more_events != kNoMoreEventsStop) {
    return Fail(Sprintf("invalid no_more_events value %q: must be %q or %q", config.no_more_events,
                        kNoMoreEventsWait, kNoMoreEventsStop));
  }
  if (config.batch_read_size <= 0) {
    return Fail(Sprintf("batch_read_size must be positive, got %d", config.batch_read_size));
  }
  if (config.ignore_older.count() < 0) {
    return Fail(Sprintf("ignore_older must not be negative, got %v", config.ignore_older));
  }
  return Ok();
}

RecordedEventLogs::RecordedEventLogs(Clock& clock) : clock_(clock) {}

RecordedEventLogs::~RecordedEventLogs() = default;

void RecordedEventLogs::AddChannel(const std::string& name) {
  std::lock_guard lock(mu_);
  // An existing channel keeps its records.
  auto& ch = channels_[name];
  if (ch == nullptr) ch = std::make_shared<Channel>();
}

uint64_t RecordedEventLogs::Append(const std::string& channel, EventRecord record) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto& slot = channels_[channel];
    if (slot == nullptr) slot = std::make_shared<Channel>();
    ch = slot;
  }
  std::lock_guard lock(ch->mu);
  record.channel = channel;
  record.record_number = ch->records.size() + 1;
  ch->records.push_back(std::move(record));
  // Still under the channel's lock, so the size equals the number just given to this record.
  return ch->records.size();
}

size_t RecordedEventLogs::Size(const std::string& channel) const {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return 0;
    ch = it->second;
  }
  std::lock_guard lock(ch->mu);
  return ch->records.size();
}

// Checks the settings but not that the channel exists; that error comes from Open.
Result<std::unique_ptr<EventLog>> RecordedEventLogs::New(const EventLogConfig& config) {
  if (auto st = ValidateEventLogConfig(config); !st) return Fail(st.error());
  auto find = [this, name = config.name]() -> std::shared_ptr<Channel> {
    std::lock_guard lock(mu_);
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second;
  };
  return std::unique_ptr<EventLog>(
      std::make_unique<RecordedEventLog>(config, std::move(find), clock_));
}

RecordedEventLogs& DefaultEventLogs() {
  // Allocated once and not destroyed, so code running during process exit can still use it.
  static auto* logs = new RecordedEventLogs();
  return *logs;
}

}  // namespace mv::base
