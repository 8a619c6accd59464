#include "internal/logprocessors/batched_pusher.h"

#include <utility>

#include "base/task/select.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

LogBufferedPusherOption WithDataFromField(std::string field_name) {
  return [field = std::move(field_name)](LogBufferedPusher& p) { p.data_field_name_ = field; };
}

LogBufferedPusherOption WithPusherClock(base::Clock& clock) {
  return [&clock](LogBufferedPusher& p) { p.clock_ = &clock; };
}

LogBufferedPusher::LogBufferedPusher(const std::string& name, ptypes::LogBufferedPusherDef def,
                                     std::shared_ptr<types::Pusher> pusher,
                                     const std::vector<LogBufferedPusherOption>& options)
    : name_(name + "-buffered-pusher"),
      def_(std::move(def)),
      pusher_(std::move(pusher)),
      clock_(&base::RealClock()),
      error_count_(metrics::BuildCounter({name_, "error", "count"}).Build()) {
  for (const auto& opt : options) opt(*this);
  writer_ = output::NewUncompressedWriter(def_.Attributes, *clock_);
}

LogBufferedPusher::~LogBufferedPusher() { (void)Stop(); }

ptypes::LogProcessResult LogBufferedPusher::Process(const ilog::LogPtr& log) {
  if (!running_.On()) {
    return ptypes::ErrorResult(base::Error("pusher is not in running state"));
  }
  std::string_view data;
  if (data_field_name_.empty()) {
    data = log->Raw();
  } else if (auto it = log->Fields.find(data_field_name_); it != log->Fields.end()) {
    data = it->second;
  }
  // An empty text adds no bytes: buffering it would let a buffer grow that neither the size
  // rule nor the tick ever sends.
  if (data.empty()) return ptypes::ContinueResult;
  std::lock_guard lock(mu_);
  // The read this line came from is delivered once the buffer it went into was.
  holds_.AddCurrent();
  (void)writer_->Write(data);
  if (static_cast<int64_t>(writer_->Len()) >= def_.MaxSize) FlushLocked();
  return ptypes::ContinueResult;
}

void LogBufferedPusher::FlushLocked() {
  if (writer_->Len() == 0) return;
  records::Observations batch = std::move(*writer_->GetDataAsObservationsAndReset());
  delivery::Holds holds = std::move(holds_);
  base::Status st;
  {
    // The pushers that queue the batch hold its tickets on their own until they sent it.
    delivery::Carry carry(holds);
    st = pusher_ != nullptr ? pusher_->BatchPush(batch)
                            : base::Status(base::Fail("no pusher is set"));
  }
  if (!st) {
    error_count_->Add(1);
    log::Error("Failed to push, err: %v", st.error());
    // Refused while running: counted and dropped, as before. Refused at the stop (a pusher that
    // stopped first): read again by the next reader.
    if (running_.On()) holds.Done();
    return;
  }
  holds.Done();
  log::Trace("%s successfully send batch", name_);
}

base::Status LogBufferedPusher::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  if (finished_ || !running_.TurnOn()) return base::Ok();
  std::chrono::nanoseconds period = def_.FlushInterval;
  if (period == std::chrono::nanoseconds::zero()) period = kDefaultFlushInterval;
  // Made here, not on the thread, so that the first tick is due one period after Start.
  ticker_ = std::make_unique<base::Ticker>(period, *clock_);
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  thread_ = base::NamedThread("log-pusher", [this] { Run(); });
  return base::Ok();
}

void LogBufferedPusher::Run() {
  std::optional<base::SysTime> tick;
  std::optional<bool> stop;
  base::Select sel;
  const int kTick = sel.Recv(ticker_->C(), &tick);
  sel.Recv(stop_, &stop);
  while (sel.Wait() == kTick) {
    {
      std::lock_guard lock(mu_);
      FlushLocked();
    }
    ticks_handled_.fetch_add(1);
  }
}

base::Status LogBufferedPusher::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return base::Ok();
  finished_ = true;
  health_.Reset();
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  ticker_->Stop();
  std::lock_guard buffer_lock(mu_);
  FlushLocked();
  return base::Ok();
}

std::shared_ptr<health::Health> LogBufferedPusher::HealthView() const {
  auto h = SimpleHealth("log_buffered_pusher", running_)();
  h->Metrics["error_count"] = error_count_->Get();
  return h;
}

std::shared_ptr<LogBufferedPusher> NewLogBufferedPusher(
    const std::string& name, int64_t max_size,
    std::shared_ptr<const records::ObservationAttributes> attributes,
    std::chrono::nanoseconds flush_interval, std::shared_ptr<types::Pusher> pusher,
    const std::vector<LogBufferedPusherOption>& options) {
  return std::make_shared<LogBufferedPusher>(
      name, ptypes::LogBufferedPusherDef{max_size, std::move(attributes), flush_interval},
      std::move(pusher), options);
}

}  // namespace mv::logprocessors
