/*
 * Runs each batch of messages through a source's digesters, then gives it to the sink and leaves
 * the caller's vector empty. `Factory::Create` builds the digesters, puts them with the sink into
 * one `DefaultIngester`, registers that and returns a thin wrapper around it. Single messages take
 * the batch path too. A delivery is steered by `stop_ctx_`: `Stop` or the destructor cancels it,
 * and the sink consults it to decide whether it may wait for room.
 */
#include "internal/input/ingest/ingester.h"

#include <utility>

#include "pkg/log/log.h"

namespace mv::input::ingest {

namespace {

// What the factory hands out: the ingester itself is shared with the stop register.
class SharedIngester final : public types::Ingester {
 public:
  explicit SharedIngester(std::shared_ptr<DefaultIngester> impl) : impl_(std::move(impl)) {}
  void Ingest(ilog::Message msg) override { impl_->Ingest(std::move(msg)); }
  void IngestBatch(std::vector<ilog::Message>& msgs) override { impl_->IngestBatch(msgs); }
  std::string Name() const override { return impl_->Name(); }
  base::Status Stop() override { return impl_->Stop(); }

 private:
  // Shared, because the factory must return a `unique_ptr` while the stop register is given the
  // same object. A stop from either side meets the same `is_running_`, so the second does nothing.
  std::shared_ptr<DefaultIngester> impl_;
};

}  // namespace

namespace {

// "<source id>-<workflow>-DefaultIngester", made in one piece.
std::string IngesterName(const records::SourceDef& source, std::string_view workflow) {
  constexpr std::string_view kSuffix = "-DefaultIngester";
  std::string name = source.Name();
  // One reservation covers all the appends: a 28-character source name with workflow "wf" needs 28
  // + 1 + 2 + 16 = 47.
  name.reserve(name.size() + 1 + workflow.size() + kSuffix.size());
  name += '-';
  name += workflow;
  name += kSuffix;
  return name;
}

}  // namespace

DefaultIngester::DefaultIngester(std::string_view workflow,
                                 std::shared_ptr<types::MessageSink> dest,
                                 std::vector<std::unique_ptr<types::Digester>> digesters,
                                 const records::SourceDef& source)
    : dest_(std::move(dest)),
      digesters_(std::move(digesters)),
      name_(IngesterName(source, workflow)),
      stop_ctx_(base::WithCancel(base::Background())) {
  log::Debug("Ingester %s is created", name_);
}

// Cancels the context only; digesters are stopped in `Stop` alone.
DefaultIngester::~DefaultIngester() { stop_ctx_.cancel(); }

void DefaultIngester::Ingest(ilog::Message msg) {
  // Reused per thread, so that inputs handing on a message at a time allocate no list per line.
  thread_local std::vector<ilog::Message> one;
  one.push_back(std::move(msg));
  IngestBatch(one);
  one.clear();
}

// Digesters must run before the delivery, since a sink may move the messages out, as `QueueSink`
// does.
void DefaultIngester::IngestBatch(std::vector<ilog::Message>& msgs) {
  if (msgs.empty()) return;
  // Each digester sees the read's messages in order, one call per read.
  for (const auto& d : digesters_) d->DigestBatch(msgs);
  // Stopped: delivered only where nothing has to be waited for.
  const bool stopped = stop_ctx_.ctx->Done();
  // The result is the number of messages not delivered. `stopped` has to be read before this call:
  // after a wait that was given up the context is done in both cases.
  if (dest_->Deliver(msgs, stop_ctx_.ctx) > 0) {
    if (stopped) {
      log::DebugOnce("Ingester %s is stopped and its pipes are busy, messages are dropped", name_);
    } else {
      log::DebugOnce("Ingester %s stopped while waiting for its pipes, messages dropped", name_);
    }
  }
  msgs.clear();
}

base::Status DefaultIngester::Stop() {
  int32_t expected = 1;
  // Only one caller can swap 1 for 0. The others get Ok at once, even if the first is still
  // stopping digesters.
  if (!is_running_.compare_exchange_strong(expected, 0)) return base::Ok();
  stop_ctx_.cancel();
  log::Debug("Ingester %s is stopping", name_);
  base::MultiError errs;
  for (const auto& d : digesters_) {
    log::Debug("Ingester %s is stopping digester %s", name_, d->Name());
    // A failure is collected and the loop goes on, so one broken digester does not keep the rest
    // from being stopped.
    errs.Append(d->Stop());
  }
  log::Debug("Ingester %s stopped", name_);
  return errs.ErrorOrNil();
}

std::shared_ptr<DefaultIngester> NewDefaultIngester(
    std::string_view workflow, std::shared_ptr<types::MessageSink> dest,
    std::vector<std::unique_ptr<types::Digester>> digesters, const records::SourceDef& source) {
  return std::make_shared<DefaultIngester>(workflow, std::move(dest), std::move(digesters), source);
}

Factory::Factory(std::vector<DigestCreator> creators, std::shared_ptr<stopper::StopRegister> sr)
    : creators_(std::move(creators)), sr_(std::move(sr)) {}

base::Result<std::vector<std::unique_ptr<types::Digester>>> Factory::getDigesters(
    const std::string& workflow, const records::SourceDef& source) const {
  std::vector<std::unique_ptr<types::Digester>> out;
  out.reserve(creators_.size());
  for (const auto& create : creators_) {
    auto d = create(workflow, source);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

base::Result<std::unique_ptr<types::Ingester>> Factory::Create(
    const std::string& workflow, const std::shared_ptr<types::MessageSink>& sink,
    const records::SourceDef& source) {
  auto digesters = getDigesters(workflow, source);
  if (!digesters) return base::Fail(digesters.error());
  auto ing = NewDefaultIngester(workflow, sink, std::move(*digesters), source);
  // Must come before the move below, which empties `ing`.
  if (sr_) sr_->Add(ing);
  return std::make_unique<SharedIngester>(std::move(ing));
}

std::unique_ptr<Factory> NewFactory(std::vector<DigestCreator> creators,
                                    std::shared_ptr<stopper::StopRegister> sr) {
  return std::make_unique<Factory>(std::move(creators), std::move(sr));
}

size_t QueueSink::Deliver(std::vector<ilog::Message>& msgs, const types::ContextPtr& give_up) {
  const size_t n = msgs.size();
  size_t queued = 0;
  if (give_up != nullptr && give_up->Done()) {
    for (ilog::Message& m : msgs) {
      // Stopping at the first refusal keeps order: what gets queued is an unbroken run from the
      // front. With five messages and room for two, the third is refused and the result is 3.
      if (!queue_.TrySend(std::move(m))) break;
      ++queued;
    }
  } else {
    queued = queue_.SendMany(give_up, msgs);
  }
  msgs.clear();
  return n - queued;
}

}  // namespace mv::input::ingest
