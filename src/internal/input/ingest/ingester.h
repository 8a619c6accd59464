// The ingester factory and the default ingester: the step between every tailer and the pipeline
// manager's message sink (the router).
//
// The pipeline manager asks the `Factory` for one ingester per new source. A `DefaultIngester`
// shows each message to the source's digesters (the raw-log archive) and then delivers it to the
// sink, which routes it through the source's pipes on the tailer's own thread, waiting while a
// pipe is busy. Every ingester the factory makes is also registered with the instance's stop
// register, so it is stopped with the instance even when its tailer never stopped it.
//
// Once stopped, an ingester no longer waits: a tailer that is being stopped after the router has
// ended must not hang in `Ingest`. A message that finds its pipes free is still delivered.
//
// Thread-safety: `Ingest` may be called from several threads at once; `Stop` may be called from
// any thread, any number of times (only the first acts). `Factory::Create` is safe from any
// thread when its creators are.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/context.h"
#include "internal/ilog/message.h"
#include "internal/types/interfaces.h"
#include "pkg/stopper/stopper.h"

namespace mv::input::ingest {

// Makes one digester for one source (workflow name, source).
using DigestCreator = std::function<base::Result<std::unique_ptr<types::Digester>>(
    const std::string& workflow, const records::SourceDef& source)>;

class DefaultIngester : public types::Ingester {
 public:
  DefaultIngester(std::string_view workflow, std::shared_ptr<types::MessageSink> dest,
                  std::vector<std::unique_ptr<types::Digester>> digesters,
                  const records::SourceDef& source);
  ~DefaultIngester() override;
  DefaultIngester(const DefaultIngester&) = delete;
  DefaultIngester& operator=(const DefaultIngester&) = delete;

  // Runs the digesters in order, then delivers the message, waiting while the sink is busy.
  // Returns without delivering when the ingester is stopped while it waits (or was stopped and the
  // sink is busy).
  void Ingest(ilog::Message msg) override;
  // As `Ingest` for each message, delivered as one batch.
  void IngestBatch(std::vector<ilog::Message>& msgs) override;
  // "<source id>-<workflow>-DefaultIngester".
  std::string Name() const override { return name_; }
  // The first call stops every digester and gathers their failures; later calls do nothing.
  base::Status Stop() override;

  bool running() const { return is_running_.load() == 1; }

 private:
  const std::shared_ptr<types::MessageSink> dest_;
  std::vector<std::unique_ptr<types::Digester>> digesters_;
  // The source and workflow are kept in the name alone: a thousand sources would otherwise keep
  // a thousand copies of definitions nothing reads.
  const std::string name_;
  std::atomic<int32_t> is_running_{1};
  // Cancelled by Stop, so that a waiting delivery gives up.
  const base::ContextAndCancel stop_ctx_;
};

// The source is read for its id alone, not kept.
std::shared_ptr<DefaultIngester> NewDefaultIngester(
    std::string_view workflow, std::shared_ptr<types::MessageSink> dest,
    std::vector<std::unique_ptr<types::Digester>> digesters, const records::SourceDef& source);

// The ingester factory of one agent instance.
class Factory : public types::IngesterFactory {
 public:
  // `sr` receives every ingester made (default priority); null registers nothing.
  Factory(std::vector<DigestCreator> creators, std::shared_ptr<stopper::StopRegister> sr);

  // Calls every creator in order; the first failure is returned unchanged, and then no ingester
  // is made or registered. The result shares its ingester with the stop register.
  base::Result<std::unique_ptr<types::Ingester>> Create(
      const std::string& workflow, const std::shared_ptr<types::MessageSink>& sink,
      const records::SourceDef& source) override;

 private:
  base::Result<std::vector<std::unique_ptr<types::Digester>>> getDigesters(
      const std::string& workflow, const records::SourceDef& source) const;

  const std::vector<DigestCreator> creators_;
  const std::shared_ptr<stopper::StopRegister> sr_;
};

std::unique_ptr<Factory> NewFactory(std::vector<DigestCreator> creators,
                                    std::shared_ptr<stopper::StopRegister> sr);

// A sink that puts messages on a queue, for tests and benchmarks that read what ingesters hand
// on: it waits for room until `give_up` ends, then queues only what finds room.
class QueueSink final : public types::MessageSink {
 public:
  explicit QueueSink(base::Chan<ilog::Message> queue) : queue_(std::move(queue)) {}
  size_t Deliver(std::vector<ilog::Message>& msgs, const types::ContextPtr& give_up) override;
  const base::Chan<ilog::Message>& Queue() const { return queue_; }

 private:
  const base::Chan<ilog::Message> queue_;
};

}  // namespace mv::input::ingest
