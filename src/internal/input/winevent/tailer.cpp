/*
 * Polls one Windows event-log channel on a timer and turns each record read into a line of text
 * for an ingester. StartTasks opens the reader and then starts two threads: poll() puts records on
 * the bounded queue record_, and forward() takes them off, formats them with recordToString and
 * calls Ingest. Each thread has its own stop channel, so the producer can be ended and the reader
 * closed before the forwarder is told to stop.
 */
#include "internal/input/winevent/tailer.h"

#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/every_tick.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/log/log.h"

namespace mv::input::winevent {

namespace {

constexpr std::string_view kNil = "%!s(<nil>)";

// Changes ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through as they are. "Information" becomes "information".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The "log" field: map[file:map[path:<file>] level:<level>], each entry only when not empty.
void AppendLogField(std::string* out, const base::EventRecord& rec) {
  if (rec.level.empty() && rec.file.empty()) {
    out->append(kNil);
    return;
  }
  out->append("map[");
  if (!rec.file.empty()) {
    out->append("file:map[path:").append(rec.file).append("]");
    if (!rec.level.empty()) out->push_back(' ');
  }
  if (!rec.level.empty()) out->append("level:").append(Lower(rec.level));
  out->push_back(']');
}

void AppendHostField(std::string* out, const base::EventRecord& rec) {
  if (rec.computer.empty()) {
    out->append(kNil);
    return;
  }
  out->append("map[name:").append(rec.computer).append("]");
}

// The message with Windows line ends made plain and its trailing newlines cut.
void AppendMessageField(std::string* out, const base::EventRecord& rec) {
  if (rec.message.empty()) {
    out->append(kNil);
    return;
  }
  // Marks where the message begins, so that cutting newlines below cannot reach into text already
  // in out. "a\r\nb\r\n" ends as "a\nb", while a '\r' with no '\n' right after it is kept.
  const size_t start = out->size();
  std::string_view msg = rec.message;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') continue;
    out->push_back(msg[i]);
  }
  while (out->size() > start && out->back() == '\n') out->pop_back();
}

// Gives -1 when the id cannot be had, with a different trace line for each of the two causes, so
// the output line keeps its shape.
int64_t EventID(const base::EventRecord& rec) {
  if (!rec.has_winlog) {
    log::Trace("Error casting winlog");
    return -1;
  }
  if (!rec.event_id) {
    log::Trace("Error casting winlog eventID");
    return -1;
  }
  return *rec.event_id;
}

}  // namespace

std::string recordToString(const base::EventRecord& rec) {
  std::string out;
  out.reserve(96 + rec.channel.size() + rec.message.size() + rec.computer.size());
  out.append(base::FormatTimeUTC(rec.time));
  out.push_back(' ');
  AppendLogField(&out, rec);
  // The channel goes in as it is, without JSON escaping: A"B is written as {"channel":"A"B"}.
  out.append(" {\"channel\":\"").append(rec.channel).append("\"} {\"eventId\":");
  out.append(std::to_string(EventID(rec)));
  out.append("} ");
  AppendHostField(&out, rec);
  out.push_back(' ');
  AppendMessageField(&out, rec);
  out.push_back('\n');
  return out;
}

// The base is built before the members, so it gets a copy of ing and the move into ing_ comes
// after. A zero or negative poll interval falls back to kPollInterval. The clock and the logs are
// kept by reference and must outlive the tailer.
Tailer::Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
               TailerOptions options)
    : TailerBase({"", ing, IngesterStop::kAfterTasks, /*health=*/false}),
      ing_(std::move(ing)),
      path_(def.Path),
      src_name_(def.Name()),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      logs_(options.logs != nullptr ? *options.logs : base::DefaultEventLogs()),
      poll_interval_(options.poll_interval.count() > 0 ? options.poll_interval : kPollInterval) {}

// Stopping has to happen here: once the base destructor runs, the overrides and the threads of
// this class are gone.
Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  base::EventLogConfig config;
  config.name = path_;
  config.no_more_events = std::string(base::kNoMoreEventsWait);
  config.batch_read_size = kBatchReadSize;
  config.ignore_older = kIgnoreOlder;
  auto made = logs_.New(config);
  if (!made) return base::Fail(made.error());
  if (auto st = (*made)->Open(base::EventLogState{}); !st) return base::Fail(st.error());
  // Set before the threads start, because poll() uses event_log_ without a check. On the failure
  // returns above it stays null and no thread exists.
  event_log_ = std::move(*made);
  poller_ = base::NamedThread("winevent-poll", [this] { poll(); });
  forwarder_ = base::NamedThread("winevent-fwd", [this] { forward(); });
  log::Info("Win event tailer %s started", path_);
  return base::Ok();
}

void Tailer::EndProducer() {
  (void)stop_poll_.Send(true);
  poller_.join();
  // The producer has ended, so no read is in progress.
  if (auto st = event_log_->Close(); !st) {
    log::Error("Tailer for eventlog %s closed with error: error Close() %v", path_, st.error());
  }
}

void Tailer::EndTasks() {
  (void)stop_forward_.Send(true);
  forwarder_.join();
}

void Tailer::IngesterStopFailed(const base::Error& err) {
  log::Error("Win event tailer %s failed to stop ingester. err: %v", path_, err);
}

void Tailer::Stopped() { log::Info("Win event tailer %s stopped", path_); }

void Tailer::poll() {
  base::EveryTick(poll_interval_, clock_, stop_poll_, [&] {
    std::optional<bool> stop;
    // A failed read is not reported: the next tick reads again.
    auto records = event_log_->Read();
    if (records) {
      for (base::EventRecord& rec : *records) {
        base::Select put;
        // Waits for queue space and for the stop together, so a full queue cannot keep the poller
        // from ending.
        put.Send(record_, &rec);
        const int k_put_stop = put.Recv(stop_poll_, &stop);
        if (put.Wait() == k_put_stop) return false;
      }
    }
    // Counted after the last record of the read is queued, and for failed reads too; a read cut
    // short by the stop is not counted.
    reads_done_.fetch_add(1);
    return true;
  });
}

void Tailer::forward() {
  // Declared outside the loop because the one Select, set up once, writes to these same variables
  // on every wait.
  std::optional<base::EventRecord> rec;
  std::optional<bool> stop;
  base::Select sel;
  sel.Recv(record_, &rec);
  const int k_stop = sel.Recv(stop_forward_, &stop);
  while (true) {
    if (sel.Wait() == k_stop) return;
    if (!rec) continue;
    ilog::Message msg;
    msg.ID = src_name_;
    msg.Data = ilog::MakeBytes(recordToString(*rec));
    // Emptied so that a later wake without a value is caught by the check above and does not send
    // this record twice.
    rec.reset();
    ing_->Ingest(std::move(msg));
    records_forwarded_.fetch_add(1);
  }
}

base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  return std::make_unique<Tailer>(def, std::move(ing), options);
}

}  // namespace mv::input::winevent
