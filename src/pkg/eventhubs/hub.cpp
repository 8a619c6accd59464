/*
 * Opens partition receivers on one hub and keeps them until they are closed together. `New` turns
 * the connection string into an endpoint with a token provider, and `Receive` hands that endpoint
 * and the shared checkpointer to a new receiver. The receiver list is guarded by `mu_`, which is
 * not held while a receiver opens or closes.
 */
#include "pkg/eventhubs/hub.h"

namespace mv::eventhubs {

base::Result<std::unique_ptr<Hub>> Hub::New(std::string_view connection_string,
                                            std::unique_ptr<Checkpointer> checkpoints,
                                            HubOptions options) {
  auto cs = ParseConnectionString(connection_string);
  if (!cs) return base::Fail(cs.error());
  auto tokens = TokenProvider::New(cs->KeyName, cs->Key);
  if (!tokens) return base::Fail(tokens.error());
  Endpoint ep = MakeEndpoint(*cs, std::make_shared<const TokenProvider>(*tokens), options.amqp_url);
  return std::unique_ptr<Hub>(new Hub(std::move(ep), std::move(checkpoints), std::move(options)));
}

// Receivers use the raw checkpointer pointer, so they are closed before the members go.
Hub::~Hub() { (void)Close(); }

base::Status Hub::Receive(const std::string& partition, const std::string& group, Handler handler,
                          std::chrono::nanoseconds open_timeout) {
  ReceiverOptions ro = options_.receiver;
  // Zero or a negative value leaves the configured timeout.
  if (open_timeout > std::chrono::nanoseconds(0)) ro.open_timeout = open_timeout;
  auto r =
      PartitionReceiver::Open(ep_, group, partition, checkpoints_.get(), std::move(handler), ro);
  if (!r) return base::Fail(r.error());
  std::lock_guard lock(mu_);
  receivers_.push_back(std::move(*r));
  return base::Ok();
}

base::Status Hub::Close() {
  std::vector<std::unique_ptr<PartitionReceiver>> receivers;
  {
    std::lock_guard lock(mu_);
    // Empties the list under the lock, so a second `Close` finds nothing to do.
    receivers.swap(receivers_);
  }
  for (auto& r : receivers) r->Close();
  return base::Ok();
}

const PartitionReceiver* Hub::ReceiverOf(const std::string& partition) const {
  std::lock_guard lock(mu_);
  for (const auto& r : receivers_) {
    // The pointer is valid until `Close`.
    if (r->Partition() == partition) return r.get();
  }
  return nullptr;
}

}  // namespace mv::eventhubs
