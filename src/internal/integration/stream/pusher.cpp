#include "internal/integration/stream/pusher.h"

#include <chrono>
#include <utility>

#include "base/sprintf.h"
#include "internal/runtime/runtime.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::stream {
namespace {

// The queue's options: the seams' ones, and the registry its health report goes to.
std::vector<integration::StreamerOption> QueueOptions(const Seams& seams) {
  std::vector<integration::StreamerOption> options = seams.queue_options;
  if (seams.health != nullptr) {
    options.push_back(integration::WithStreamerHealthRegistry(*seams.health));
  }
  return options;
}

}  // namespace

Seams InstanceSeams(const std::shared_ptr<const runtime::Environment>& env) {
  const runtime::EnvironmentPtr& instance = runtime::OrEmpty(env);
  return Seams{.health = &instance->health(), .client_names = &instance->services->http_names()};
}

AsyncPusherBase::AsyncPusherBase(PusherKey /*key*/, AsyncSettings settings)
    : features_(std::move(settings.features)),
      name_(std::move(settings.name)),
      stopping_line_(std::move(settings.stopping_line)),
      stopped_line_(std::move(settings.stopped_line)),
      failed_stop_line_(std::move(settings.failed_stop_line)),
      refuse_after_stop_(settings.refuse_after_stop),
      seams_(std::move(settings.seams)),
      queue_(integration::NewStreamer(name_, settings.capacity, settings.workers,
                                      QueueOptions(seams_))) {}

// `MakePusher`'s pointer has stopped the pusher; the queue's own destructor covers a kind whose
// constructor threw, before anything was started.
AsyncPusherBase::~AsyncPusherBase() = default;

void AsyncPusherBase::Begin() {
  running_.store(true, std::memory_order_release);
  (void)queue_->Start();  // never fails
}

base::Status AsyncPusherBase::BatchPush(const records::Observations& batch) {
  if (!Running() && refuse_after_stop_) {
    return base::Fail(base::Sprintf("%s is not running so cannot process BatchPush", name_));
  }
  return SortAndQueue(batch);
}

void AsyncPusherBase::Push(integration::Item item) { queue_->Push(std::move(item)); }

httpext::Client& AsyncPusherBase::AddClient(std::unique_ptr<httpext::Client> client) {
  clients_.push_back(std::move(client));
  return *clients_.back();
}

httpext::Client& AsyncPusherBase::NewClient(const ClientSpec& spec) {
  ClientSpec given = spec;
  if (given.health == nullptr) given.health = seams_.health;
  if (given.client_names == nullptr) given.client_names = seams_.client_names;
  return AddClient(seams_.client_factory ? seams_.client_factory(given) : NewHTTPClient(given));
}

std::string AsyncPusherBase::HostName() const {
  return seams_.host_name ? seams_.host_name() : host::HostName();
}

int64_t AsyncPusherBase::UnixSeconds() const {
  if (seams_.unix_seconds) return seams_.unix_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status AsyncPusherBase::StopAfterQueue() {
  for (auto& c : clients_) {
    if (c != nullptr) c->Stop();
  }
  return base::Ok();
}

base::Status AsyncPusherBase::Stop() {
  bool was = true;
  if (!running_.compare_exchange_strong(was, false, std::memory_order_acq_rel)) {
    return base::Ok();
  }
  if (!stopping_line_.empty()) log::Debug(stopping_line_, name_);
  base::MultiError errs;
  errs.Append(queue_->Stop());
  errs.Append(StopAfterQueue());
  base::Status st = errs.ErrorOrNil();
  if (!st && !failed_stop_line_.empty()) {
    log::Debug(failed_stop_line_, name_, st.error());
  } else {
    log::Debug(stopped_line_, name_);
  }
  return st;
}

std::string NameWithURL(std::string_view prefix, std::string_view url,
                        const std::vector<std::string>& secrets) {
  std::string out(prefix);
  out += cleanhttp::RedactURL(url, secrets);
  return out;
}

}  // namespace mv::stream
