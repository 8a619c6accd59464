// The interfaces through which the subsystems plug together, and the small
// records they pass. Each is implemented elsewhere; implementations state
// their own thread-safety, but every `Pusher` and `Notifier` must accept
// calls from the reporter tasks of several workflows at once.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/records.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "internal/ilog/message.h"
#include "records/backend.h"
#include "records/enums.h"
#include "records/features.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::base {
class Context;
template <typename T>
class Chan;
}  // namespace mv::base

namespace mv::types {

using ContextPtr = std::shared_ptr<const base::Context>;
using TimePoint = std::chrono::system_clock::time_point;

// The unit of the event bus: the payload's kind depends on the type (the
// saved records::AlertRecord for "alert-triggered", the PipelineDef for the
// pipeline events).
struct EventData {
  records::EventType Type;
  std::any Payload;
};

// One field of a notification. The alert path puts the capture id under
// the key "MVAC".
struct NotifyObject {
  std::string Key, Value;
  friend bool operator==(const NotifyObject&, const NotifyObject&) = default;
};

inline constexpr std::string_view kNotifyKeyCaptureID = "MVAC";

// The outcome of one notification.
struct NotifyResult {
  base::Status Error;
  bool WasSuppressed = false;
};

// Receives batches of observations and keeps what its features accept. The
// batch is shared with the other pushers and must not be changed.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual base::Status BatchPush(const records::Observations& batch) = 0;
  virtual records::Features Features() const = 0;
};

// A pusher with a lifetime; every stream pusher is one.
class StoppablePusher : public Pusher, public virtual base::Component {};

// The backend pusher.
class InternalPusher : public StoppablePusher {
 public:
  // The archive settings in use; null when none are known.
  virtual std::shared_ptr<const records::ArchiveStoreConf> GetArchiveStoreConf() const = 0;
  virtual base::Status SaveAlert(const records::AlertRecord& alert) = 0;
  virtual base::Status SaveHealth(const records::HealthEntry& entry) = 0;
};

// Sends a notification for an alert.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifyResult Notify(const records::ObservationAttributes& attrs,
                              const std::vector<NotifyObject>& fields,
                              const std::string& title) = 0;
};

class StoppableNotifier : public Notifier, public virtual base::Component {};

// Looks at each message of a source on its way in.
class Digester : public virtual base::Component {
 public:
  virtual void Digest(const ilog::Message& msg) = 0;
  // The messages of one read, in order; by default `Digest` of each.
  virtual void DigestBatch(std::span<const ilog::Message> msgs) {
    for (const ilog::Message& msg : msgs) Digest(msg);
  }
};

class DigesterFactory : public virtual base::Component {
 public:
  virtual base::Result<std::unique_ptr<Digester>> Create(const std::string& workflow,
                                                         const records::SourceDef& source) = 0;
};

// Takes the messages of one source: hands each on after the ingester's
// digesters have seen it.
class Ingester : public virtual base::Component {
 public:
  virtual void Ingest(ilog::Message msg) = 0;
  // Hands on the messages of one read in order (by default one at a time); clears `msgs`.
  virtual void IngestBatch(std::vector<ilog::Message>& msgs) {
    for (ilog::Message& m : msgs) Ingest(std::move(m));
    msgs.clear();
  }
};

// Where ingesters hand their messages on: in an instance the router, which routes them to the
// pipes on the caller's own thread.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Hands on `msgs` in order and clears it, waiting while a receiver is busy; once `give_up` has
  // ended it no longer waits, and what found no room is dropped. Returns how many were dropped.
  // Safe from several threads at once; each caller's messages keep their order.
  virtual size_t Deliver(std::vector<ilog::Message>& msgs, const ContextPtr& give_up) = 0;
};

class IngesterFactory {
 public:
  virtual ~IngesterFactory() = default;
  // `sink` is the pipeline manager's, shared by every tailer; the ingester keeps a reference.
  virtual base::Result<std::unique_ptr<Ingester>> Create(const std::string& workflow,
                                                         const std::shared_ptr<MessageSink>& sink,
                                                         const records::SourceDef& source) = 0;
};

// The backend control-plane client as the other subsystems see it. Every
// operation takes the caller's cancellation context first; a null result
// means the backend knows no such resource.
class AdminClient : public virtual base::Component {
 public:
  virtual base::Result<std::shared_ptr<const records::AgentSelfLogsBackend>>
  GetAgentLogConfiguration(const ContextPtr& ctx) = 0;
  virtual base::Result<std::vector<records::AlertRecord>> GetAlertsByTag(const ContextPtr& ctx,
                                                                         TimePoint from,
                                                                         TimePoint to) = 0;
  virtual base::Result<std::shared_ptr<const records::ArchiveStoreBackend>> GetArchiveBackend(
      const ContextPtr& ctx) = 0;
  virtual base::Result<records::DataPreferences> GetDataPreferences(const ContextPtr& ctx) = 0;
  virtual base::Result<std::shared_ptr<const records::LogBackend>> GetLogBackend(
      const ContextPtr& ctx) = 0;
  virtual base::Result<std::shared_ptr<const records::MetricBackend>> GetMetricBackend(
      const ContextPtr& ctx) = 0;
  virtual base::Result<core::SentimentWords> GetSentimentWords(const ContextPtr& ctx) = 0;
  virtual base::Result<std::vector<records::AlertRecord>> GetSimilarAlerts(
      const ContextPtr& ctx, std::chrono::nanoseconds look_back, const std::string& metric_name,
      const std::string& source_name, const std::string& source_type,
      const std::map<std::string, std::string>& custom_tags) = 0;
  virtual base::Status PostSelfLogs(const ContextPtr& ctx, const core::LogIngestRequest& req) = 0;
};

// A source of recent lines for an alert's context.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::vector<ilog::ConstLogPtr> Read() const = 0;
};

// The statistics beater as the workflows see it.
class StatBeater {
 public:
  virtual ~StatBeater() = default;
  // `process_groups` matters for process beats only.
  virtual void Activate(records::StatBeatType type, const std::string& workflow,
                        const std::vector<records::ProcessGroup>& process_groups) = 0;
};

// A writer of archive records that hands its buffer out as observations.
class ObservationsWriter {
 public:
  virtual ~ObservationsWriter() = default;
  // The buffered data as observations; empties the buffer.
  virtual base::Result<records::Observations> GetDataAsObservationsAndReset() = 0;
  // Bytes given to Write since the last reset.
  virtual size_t Len() const = 0;
  virtual void Reset() = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// A listener of the event bus. Runs on the emitting thread while the bus
// holds its lock: it returns promptly and never calls back into the bus.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::string Name() const = 0;
  virtual void ProcessEvent(const EventData& event) = 0;
};

// The event bus. Subscribers are not owned; a subscriber unsubscribes
// before it goes away.
class EventManager {
 public:
  virtual ~EventManager() = default;
  virtual void Emit(const EventData& event) = 0;
  virtual base::Status Subscribe(const records::EventType& type, Subscriber* subscriber) = 0;
  virtual void Unsubscribe(const records::EventType& type, Subscriber* subscriber) = 0;
};

// The threshold checker as the pipeline engine sees it.
class ThresholdChecker : public virtual base::Startable {
 public:
  // Checks each piped statistic against the thresholds, raises alerts for
  // the values that hit one, and returns the values for the next step.
  virtual std::map<std::string, double> Process(const std::map<std::string, double>& stats) = 0;
  virtual void SetThreshold(const std::string& source, const std::string& metric_prefix,
                            const records::RuleThreshold& threshold) = 0;
};

}  // namespace mv::types
