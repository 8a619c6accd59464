// The ingester factory and the default ingester: the step between every tailer and the pipeline
// manager's message queue.
//
// The pipeline manager asks the `Factory` for one ingester per new source. A `DefaultIngester`
// shows each message to the source's digesters (the raw-log archive) and then puts it on the
// message queue that the router reads, waiting while the queue is full. Every ingester the factory
// makes is also registered with the instance's stop register, so it is stopped with the instance
// even when its tailer never stopped it.
//
// Once stopped, an ingester no longer waits for room in the queue: a tailer that is being stopped
// after the router has ended must not hang in `Ingest`. A message that finds room is still queued.
//
// Thread-safety: `Ingest` may be called from several threads at once; `Stop` may be called from
// any thread, any number of times (only the first acts). `Factory::Create` is safe from any
// thread when its creators are.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/context.h"
#include "internal/ilog/message.h"
#include "internal/types/interfaces.h"
#include "pkg/stopper/stopper.h"

namespace mv::ingest {

// Makes one digester for one source (workflow name, source).
using DigestCreator = std::function<base::Result<std::unique_ptr<types::Digester>>(
    const std::string& workflow, const types::SourceDef& source)>;

class DefaultIngester : public types::Ingester, public stopper::Stopper {
 public:
  DefaultIngester(std::string workflow, base::Chan<ilog::Message> dest,
                  std::vector<std::unique_ptr<types::Digester>> digesters, types::SourceDef source);
  ~DefaultIngester() override;
  DefaultIngester(const DefaultIngester&) = delete;
  DefaultIngester& operator=(const DefaultIngester&) = delete;

  // Runs the digesters in order, then puts the message on the queue, waiting while it is full.
  // Returns without queueing when the ingester is stopped while it waits (or was stopped and the
  // queue is full).
  void Ingest(ilog::Message msg) override;
  // As `Ingest` for each message, queueing as many as find room under one lock of the queue.
  void IngestBatch(std::vector<ilog::Message>& msgs) override;
  // "<source id>-<workflow>-DefaultIngester".
  std::string Name() const override { return name_; }
  // The first call stops every digester and gathers their failures; later calls do nothing.
  base::Status Stop() override;

  bool running() const { return is_running_.load() == 1; }

 private:
  const std::string wf_name_;
  const base::Chan<ilog::Message> dest_;
  std::vector<std::unique_ptr<types::Digester>> digesters_;
  const types::SourceDef source_;
  const std::string name_;
  std::atomic<int32_t> is_running_{1};
  // Cancelled by Stop, so that a blocked send gives up.
  const base::ContextAndCancel stop_ctx_;
};

std::shared_ptr<DefaultIngester> NewDefaultIngester(
    std::string workflow, base::Chan<ilog::Message> dest,
    std::vector<std::unique_ptr<types::Digester>> digesters, types::SourceDef source);

// The ingester factory of one agent instance.
class Factory : public types::IngesterFactory {
 public:
  // `sr` receives every ingester made (default priority); null registers nothing.
  Factory(std::vector<DigestCreator> creators, std::shared_ptr<stopper::StopRegister> sr);

  // Calls every creator in order; the first failure is returned unchanged, and then no ingester
  // is made or registered. The result shares its ingester with the stop register.
  base::Result<std::unique_ptr<types::Ingester>> Create(const std::string& workflow,
                                                        const base::Chan<ilog::Message>& queue,
                                                        const types::SourceDef& source) override;

 private:
  base::Result<std::vector<std::unique_ptr<types::Digester>>> getDigesters(
      const std::string& workflow, const types::SourceDef& source) const;

  const std::vector<DigestCreator> creators_;
  const std::shared_ptr<stopper::StopRegister> sr_;
};

std::unique_ptr<Factory> NewFactory(std::vector<DigestCreator> creators,
                                    std::shared_ptr<stopper::StopRegister> sr);

}  // namespace mv::ingest
