#include "internal/integration/cloudwatch/pusher.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/pusher.h"
#include "internal/integration/stream/request.h"
#include "pkg/log/log.h"

namespace mv::cloudwatch {
namespace {

class ServiceClient final : public LogsClient {
 public:
  explicit ServiceClient(std::unique_ptr<Client> c) : c_(std::move(c)) {}
  base::Status PutLogEvents(const base::ContextPtr& ctx, const std::string& group,
                            const std::string& stream,
                            const std::vector<InputLogEvent>& events) override {
    return c_->PutLogEvents(ctx, group, stream, events);
  }

 private:
  std::unique_ptr<Client> c_;
};

// Cuts `msg` to at most `max` bytes without splitting a UTF-8 sequence.
void CutMessage(std::string& msg, size_t max) {
  if (msg.size() <= max) return;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
  msg.resize(n);
}

}  // namespace

stream::Hook<LogsClientFactory>& LogsClientFactoryHook() {
  static stream::Hook<LogsClientFactory> hook{LogsClientFactory(
      [](const std::string& region, bool auto_create) -> base::Result<std::unique_ptr<LogsClient>> {
        auto c = Client::New(region, auto_create);
        if (!c) return base::Fail(c.error());
        return std::unique_ptr<LogsClient>(new ServiceClient(std::move(*c)));
      })};
  return hook;
}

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
    CutMessage(e.Message, kMaxEventBytes - kEventOverhead);
    const size_t size = e.Message.size() + kEventOverhead;
    if (!current.empty() && (current.size() >= kMaxPutEvents || bytes + size > kMaxPutBytes ||
                             e.Timestamp - current.front().Timestamp > kMaxPutSpan.count())) {
      puts.push_back(std::move(current));
      current = {};
      bytes = 0;
    }
    bytes += size;
    current.push_back(std::move(e));
  }
  if (!current.empty()) puts.push_back(std::move(current));
  return puts;
}

Pusher::Pusher(const types::Features& features, DestinationConf dest,
               std::unique_ptr<LogsClient> client,
               std::vector<integration::StreamerOption> queue_options)
    : features_(features),
      dest_(std::move(dest)),
      client_(std::move(client)),
      queue_(integration::NewStreamer(kName, stream::kQueueCapacity, kWorkers, queue_options)) {
  running_.store(true, std::memory_order_release);
  queue_->Start();
}

Pusher::~Pusher() { (void)Stop(); }

base::Status Pusher::BatchPush(const types::Observations& batch) {
  if (!running_.load(std::memory_order_acquire)) {
    return base::Fail(base::Sprintf("%s is not running so cannot process BatchPush", kName));
  }
  const bool logs_on = features_.Contains(core::kDataSetLog);
  Inputs inputs;
  for (const auto& group : batch.Groups) {
    if (group == nullptr || group->Attributes == nullptr) continue;
    const core::ObservationAttributes& attrs = *group->Attributes;
    auto [it, added] = inputs.try_emplace(attrs.SourceName);
    if (added) it->second.labels = attrs.CustomTags;
    if (!logs_on || attrs.LogType != core::kDataSetLog) continue;
    std::vector<InputLogEvent>& events = it->second.events;
    for (const auto& obs : group->Observations) {
      if (obs == nullptr || !obs->StringValue.has_value()) continue;
      events.push_back(InputLogEvent{obs->Timestamp / 1000000, *obs->StringValue});
    }
  }
  if (inputs.empty()) return base::Ok();
  integration::Item item;
  item.Data = std::move(inputs);
  item.Do = [this](const base::ContextPtr& ctx, std::any& data) { return Submit(ctx, data); };
  queue_->Push(std::move(item));
  return base::Ok();
}

base::Status Pusher::Submit(const base::ContextPtr& ctx, std::any& data) {
  auto got = stream::DataAs<Inputs>(
      data, "CloudWatch pusher's submit is called with nil data",
      "CloudWatch pusher's submit expects data to be of type map[string]*input but found %T");
  if (!got) return base::Fail(got.error());
  base::MultiError errs;
  for (auto& [source, in] : **got) {
    if (in.events.empty()) continue;
    auto [group, stream] = dest_.Resolve(source, in.labels);
    if (group.empty() || stream.empty()) {
      errs.Append(base::Error(
          base::Sprintf("no log group or log stream to write source %q to (group %q, stream %q)",
                        source, group, stream)));
      continue;
    }
    for (const std::vector<InputLogEvent>& put : SplitPuts(std::move(in.events))) {
      errs.Append(client_->PutLogEvents(ctx, group, stream, put));
    }
  }
  return errs.ErrorOrNil();
}

base::Status Pusher::Stop() {
  bool was = true;
  if (!running_.compare_exchange_strong(was, false, std::memory_order_acq_rel)) {
    return base::Ok();
  }
  base::Status st = queue_->Stop();
  if (!st) {
    log::Debug("%s stopped but streamer stop has failure: %v", kName, st.error());
    return st;
  }
  log::Debug("%s stopped", kName);
  return base::Ok();
}

base::Result<std::shared_ptr<Pusher>> NewPusher(
    const types::Features& features, const std::string& region, const DestinationConf& dest,
    bool auto_create, std::vector<integration::StreamerOption> queue_options) {
  auto client = LogsClientFactoryHook().Get()(region, auto_create);
  if (!client) return base::Fail(client.error());
  auto p = std::make_shared<Pusher>(features, dest, std::move(*client), std::move(queue_options));
  log::Debug("CloudWatcher pusher is created with region: %v, destination %v", region,
             dest.String());
  return p;
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const types::Features& features, const std::string& /*tag*/,
    const config::StreamDestination& entry) {
  DestinationConf dest;
  dest.LogGroupName = entry.LogGroupName;
  dest.LogStreamName = entry.LogStreamName;
  dest.LogStreamPrefix = entry.LogStreamPrefix;
  dest.AllowLabelOverride = entry.AllowLabelOverride;
  dest.AutoConfigure = entry.AutoConfigure;
  auto p = NewPusher(features, entry.Region, dest, entry.AutoCreate);
  if (!p) return base::Fail(p.error());
  return std::shared_ptr<types::StoppablePusher>(std::move(*p));
}

}  // namespace mv::cloudwatch
