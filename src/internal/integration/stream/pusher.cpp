#include "internal/integration/stream/pusher.h"

#include <utility>

#include "base/sprintf.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/log/log.h"

namespace mv::stream {

AsyncPusher::AsyncPusher(AsyncSettings settings)
    : features_(std::move(settings.features)),
      name_(std::move(settings.name)),
      stopped_line_(std::move(settings.stopped_line)),
      queue_(integration::NewStreamer(name_, settings.capacity, settings.workers,
                                      settings.queue_options)) {}

AsyncPusher::~AsyncPusher() {
  // A kind has stopped already (see the header); this covers a kind that threw before `Begin`.
  (void)queue_->Stop();
}

void AsyncPusher::Begin() {
  running_.store(true, std::memory_order_release);
  queue_->Start();
}

base::Status AsyncPusher::BatchPush(const types::Observations& batch) {
  if (!Running()) {
    return base::Fail(base::Sprintf("%s is not running so cannot process BatchPush", name_));
  }
  return SortBatch(batch);
}

void AsyncPusher::Enqueue(std::any data, DoFn work) {
  integration::Item item;
  item.Data = std::move(data);
  item.Do = std::move(work);
  queue_->Push(std::move(item));
}

httpext::Client& AsyncPusher::AddClient(std::unique_ptr<httpext::Client> client) {
  clients_.push_back(std::move(client));
  return *clients_.back();
}

void AsyncPusher::StopAfterQueue() {
  for (auto& c : clients_) {
    if (c != nullptr) c->Stop();
  }
}

base::Status AsyncPusher::Stop() {
  bool was = true;
  if (!running_.compare_exchange_strong(was, false, std::memory_order_acq_rel)) {
    return base::Ok();
  }
  log::Debug("%s is stopping", name_);
  base::Status st = queue_->Stop();
  StopAfterQueue();
  log::Debug(stopped_line_, name_);
  return st;
}

std::string NameWithURL(std::string_view prefix, std::string_view url,
                        const std::vector<std::string>& secrets) {
  std::string out(prefix);
  out += cleanhttp::RedactURL(url, secrets);
  return out;
}

}  // namespace mv::stream
