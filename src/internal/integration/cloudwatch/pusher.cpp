/*
 * Carries log lines from a batch to CloudWatch Logs in two stages. `SortBatch` gathers a batch
 * into one map keyed by source name, which becomes a single work item; `Send` later takes that
 * item, resolves each source's destination and writes the events in the puts that `SplitPuts`
 * makes. `FromStream` translates a stream's configuration and hands it to `NewPusher`, which must
 * obtain a client before it can build the pusher.
 */
#include "internal/integration/cloudwatch/pusher.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/pusher.h"
#include "internal/integration/stream/request.h"
#include "pkg/log/log.h"

namespace mv::cloudwatch {
namespace {

// Adapts the concrete client to the `LogsClient` interface, so that tests can put another
// implementation in its place.
class ServiceClient final : public LogsClient {
 public:
  explicit ServiceClient(std::unique_ptr<cloudwatchlogs::Client> c) : c_(std::move(c)) {}
  base::Status PutLogEvents(const base::ContextPtr& ctx, const std::string& group,
                            const std::string& stream,
                            const std::vector<InputLogEvent>& events) override {
    return c_->PutLogEvents(ctx, group, stream, events);
  }

 private:
  std::unique_ptr<cloudwatchlogs::Client> c_;
};

// Cuts `msg` to at most `max` bytes without splitting a UTF-8 sequence.
void CutMessage(std::string& msg, size_t max) {
  if (msg.size() <= max) return;
  // The byte at `n` is the first one dropped. While it is a UTF-8 continuation byte (10xxxxxx),
  // the cut would fall inside a character, so it moves back. With `max` 4 and "abc" plus a
  // two-byte character, byte 4 is a continuation, so the cut moves to 3 and leaves "abc".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
  msg.resize(n);
}

base::Result<std::unique_ptr<LogsClient>> NewServiceClient(const std::string& region,
                                                           bool auto_create) {
  auto c = cloudwatchlogs::Client::New(region, auto_create);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<LogsClient>(new ServiceClient(std::move(*c)));
}

}  // namespace

std::vector<std::vector<InputLogEvent>> SplitPuts(std::vector<InputLogEvent> events) {
  // Groups of one source arrive one after another, each in its own order; the service refuses
  // a put whose events are not in time order.
  std::stable_sort(
      events.begin(), events.end(),
      [](const InputLogEvent& a, const InputLogEvent& b) { return a.Timestamp < b.Timestamp; });
  std::vector<std::vector<InputLogEvent>> puts;
  std::vector<InputLogEvent> current;
  size_t bytes = 0;
  for (InputLogEvent& e : events) {
    // The cut comes before the size is counted, so a single event takes at most 262144 bytes and
    // always fits into an empty put.
    CutMessage(e.Message, kMaxEventBytes - kEventOverhead);
    const size_t size = e.Message.size() + kEventOverhead;
    // A put is closed before the event that would break a limit. With 200,000-byte messages, five
    // take 1,000,130 bytes and a sixth would make 1,200,156, over 1,048,576. After the sort, the
    // front event is the earliest, so the difference is the put's whole span; exactly 24 hours is
    // still allowed.
    if (!current.empty() && (current.size() >= kMaxPutEvents || bytes + size > kMaxPutBytes ||
                             e.Timestamp - current.front().Timestamp > kMaxPutSpan.count())) {
      puts.push_back(std::move(current));
      // Assigning a new vector gives the moved-from one a known empty state.
      current = {};
      bytes = 0;
    }
    bytes += size;
    current.push_back(std::move(e));
  }
  if (!current.empty()) puts.push_back(std::move(current));
  return puts;
}

Pusher::Pusher(stream::PusherKey key, const records::Features& features, DestinationConf dest,
               std::unique_ptr<LogsClient> client, stream::Seams seams)
    : stream::AsyncPusher<Inputs>(
          key,
          stream::AsyncSettings{
              .name = kName,
              .features = features,
              .workers = kWorkers,
              .stopping_line = "",
              .failed_stop_line = "%s stopped but streamer stop has failure: %v",
              .seams = std::move(seams),
          }),
      dest_(std::move(dest)),
      client_(std::move(client)) {}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Inputs>& items) {
  const bool logs_on = features_.Contains(records::kDataSetLog);
  Inputs inputs;
  for (const auto& group : batch.Groups) {
    if (group == nullptr || group->Attributes == nullptr) continue;
    const records::ObservationAttributes& attrs = *group->Attributes;
    // The entry is made before the dataset check, so a group of another dataset still creates the
    // source, and its tags count if it comes first.
    auto [it, added] = inputs.try_emplace(attrs.SourceName);
    if (added) it->second.labels = attrs.CustomTags;
    if (!logs_on || attrs.LogType != records::kDataSetLog) continue;
    std::vector<InputLogEvent>& events = it->second.events;
    for (const auto& obs : group->Observations) {
      if (obs == nullptr || !obs->StringValue.has_value()) continue;
      // Nanoseconds become milliseconds by integer division, so 1000999999 gives 1000.
      events.push_back(InputLogEvent{obs->Timestamp / 1000000, *obs->StringValue});
    }
  }
  // Queued even when no source has events; `Send` then makes no request and succeeds.
  if (!inputs.empty()) items.push_back(std::move(inputs));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Inputs& inputs) {
  base::MultiError errs;
  // The map is ordered by name, so sources are written in name order.
  for (auto& [source, in] : inputs) {
    if (in.events.empty()) continue;
    auto [group, stream] = dest_.Resolve(source, in.labels);
    // An unresolved destination fails only its own source; the loop goes on with the next.
    if (group.empty() || stream.empty()) {
      errs.Append(base::Error(
          base::Sprintf("no log group or log stream to write source %q to (group %q, stream %q)",
                        source, group, stream)));
      continue;
    }
    // The events are moved out of the item, so it no longer holds them afterwards. A failed put
    // does not stop the source's later puts.
    for (const std::vector<InputLogEvent>& put : SplitPuts(std::move(in.events))) {
      errs.Append(client_->PutLogEvents(ctx, group, stream, put));
    }
  }
  return errs.ErrorOrNil();
}

base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::string& region,
                                                const DestinationConf& dest, bool auto_create,
                                                Settings settings) {
  // An empty factory selects the real service client.
  auto client = settings.logs_client_factory ? settings.logs_client_factory(region, auto_create)
                                             : NewServiceClient(region, auto_create);
  if (!client) return base::Fail(client.error());
  std::shared_ptr<Pusher> p =
      stream::MakePusher<Pusher>(features, dest, std::move(*client), std::move(settings.seams));
  log::Debug("CloudWatcher pusher is created with region: %v, destination %v", region,
             dest.String());
  return p;
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::CloudWatchStream& entry) {
  DestinationConf dest;
  dest.LogGroupName = entry.LogGroupName;
  dest.LogStreamName = entry.LogStreamName;
  dest.LogStreamPrefix = entry.LogStreamPrefix;
  dest.AllowLabelOverride = entry.AllowLabelOverride;
  dest.AutoConfigure = entry.AutoConfigure;
  Settings settings;
  // The client factory stays empty, so a configured stream uses the real client.
  settings.seams = stream::InstanceSeams(env);
  auto p = NewPusher(features, entry.Region, dest, entry.AutoCreate, std::move(settings));
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

}  // namespace mv::cloudwatch
