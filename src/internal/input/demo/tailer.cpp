/*
 * Makes fake access lines on one thread and feeds them to an ingester from another. The generator
 * loop draws lines and queues them through a bounded channel; the forwarding loop takes each off,
 * cuts it with the separator and wraps every record in a message that carries the source's name.
 * Each thread has its own stop channel, so the producer can be ended first while the forwarder is
 * still able to drain the queue.
 */
#include "internal/input/demo/tailer.h"

#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/flog/fake.h"
#include "pkg/flog/flog.h"
#include "pkg/flog/rand.h"
#include "pkg/line/get_separator.h"
#include "pkg/log/log.h"

namespace mv::input::demo {

std::string NewErrorLog(base::SysTime now) {
  const flog::Time t = flog::Time::Local(now);
  return base::Sprintf("%s - %s [%s] \"%s %s %s\" %d %d \"%s\" \"%s\"", flog::fake::IPv4Address(),
                       flog::RandAuthUserID(), flog::AccessTime(t), flog::fake::HTTPMethod(),
                       flog::RandSimplePath(), flog::RandHTTPVersion(), 500,
                       flog::Shared().IntRange(0, 30000), flog::fake::URL(),
                       flog::fake::UserAgent());
}

// The base's initializer reads def and copies ing before the members move from them. The later
// members read def_ rather than the moved-from def, so def_ has to stay declared ahead of
// src_name_ and line_separator_.
Tailer::Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({base::Sprintf("%s|%s", def.Name(), "tailer"), ing}),
      ing_(std::move(ing)),
      def_(std::move(def)),
      src_name_(def_.Name()),
      line_separator_(line::GetSeparator(def_.LinePattern, false, false)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {
  // forward calls the separator without a null check, so a pattern that yields none gets the
  // shared no-op.
  if (line_separator_ == nullptr) line_separator_ = line::SharedNoOp();
}

// Stopping has to happen here: once the base destructor runs, virtual calls no longer reach this
// class's overrides, and both threads use members that would be gone.
Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  generator_ = base::NamedThread("demo-generate", [this] { run(); });
  forwarder_ = base::NamedThread("demo-forward", [this] { forward(); });
  log::Info("Tailer started for demo %q", src_name_);
  return base::Ok();
}

// The stop channel has no buffer, so the send waits until the generator takes it. Each place in
// run and send that takes the stop leads straight out of the loop, so one value is enough and the
// join follows.
void Tailer::EndProducer() {
  (void)stop_run_.Send(true);
  generator_.join();
}

void Tailer::EndTasks() {
  (void)stop_forward_.Send(true);
  forwarder_.join();
}

void Tailer::Stopped() { log::Info("Demo tailer %q stopped.", src_name_); }

bool Tailer::send(std::string line) {
  line.push_back('\n');
  std::optional<bool> stop;
  base::Status sent;
  base::Select sel;
  sel.Send(data_, &line, &sent);
  const int k_stop = sel.Recv(stop_run_, &stop);
  if (sel.Wait() == k_stop) return false;
  lines_queued_.fetch_add(1);
  return true;
}

void Tailer::run() {
  using std::chrono::nanoseconds;
  flog::Rand& rnd = flog::Shared();
  rnd.Seed(static_cast<uint64_t>(clock_.Now().time_since_epoch().count()));
  const records::DemoSettings& demo = def_.SettingsOf<records::DemoSettings>();
  const nanoseconds pause = demo.Speed;
  const nanoseconds interval = demo.ErrorInterval;
  const int64_t count = demo.ErrorCount;
  // The draws need positive bounds; anything else means the source makes no bursts.
  const bool bursts = interval.count() > 0 && count > 0;
  auto next_burst_after = [&] {
    return clock_.SteadyNow() + rnd.Duration(interval) + nanoseconds(interval.count() / 2);
  };
  base::SteadyTime next_burst = bursts ? next_burst_after() : base::SteadyTime::max();

  std::optional<bool> stop;
  base::Select sleep;
  const int k_stop = sleep.Recv(stop_run_, &stop);
  if (pause.count() > 0) sleep.After(pause, clock_);
  while (true) {
    if (stop_run_.TryRecv()) return;
    if (pause.count() > 0 && sleep.Wait() == k_stop) return;
    if (bursts && clock_.SteadyNow() > next_burst) {
      for (int64_t sent = 0; sent < count + rnd.Intn(count); ++sent) {
        if (!send(NewErrorLog(clock_.Now()))) return;
      }
      next_burst = next_burst_after();
    }
    if (!send(flog::NewLog(flog::kApacheCombinedSimple, flog::Time::Local(clock_.Now())))) {
      return;
    }
  }
}

void Tailer::forward() {
  std::optional<std::string> chunk;
  std::optional<bool> stop;
  base::Select sel;
  sel.Recv(data_, &chunk);
  const int k_stop = sel.Recv(stop_forward_, &stop);
  while (true) {
    if (sel.Wait() == k_stop) return;
    if (!chunk) continue;
    for (std::string& rec : line_separator_->Process(*chunk)) {
      ilog::Message msg;
      msg.ID = src_name_;
      msg.Data = ilog::MakeBytes(std::move(rec));
      ing_->Ingest(std::move(msg));
    }
    chunk.reset();
  }
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  return std::make_unique<Tailer>(std::move(def), std::move(ing), options);
}

}  // namespace mv::input::demo
