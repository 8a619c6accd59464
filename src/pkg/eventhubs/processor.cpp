/*
 * Shares the partitions of a hub among several hosts by means of blob leases, and keeps each
 * partition's position in the blob that is leased. `Start` reads the partition ids, prepares the
 * blobs and starts a thread whose `Rebalance` renews leases, drops lost partitions and takes new
 * ones up to a fair share. A receiver runs for each partition taken; its events go through
 * `Dispatch` to the registered handlers, and its positions go back to the blob under the lease.
 * `Close` stops the thread first, then closes the receivers and gives up their leases.
 */
#include "pkg/eventhubs/processor.h"

#include <algorithm>
#include <set>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::eventhubs {

namespace {

// Metadata key of the lease holder. `Write` and `Acquire` store it and `Inspect` reads it back as
// the header `x-ms-meta-owner`, so both sides must use the same key.
constexpr std::string_view kOwnerKey = "owner";

}  // namespace

// The checkpointer that the receivers of one processor host use.
class HubCheckpointer : public Checkpointer {
 public:
  // `store` is not owned and must outlive this object.
  HubCheckpointer(BlobLeaserCheckpointer* store, std::string hub, std::string owner)
      : store_(store), hub_(std::move(hub)), owner_(std::move(owner)) {}

  Checkpoint Read(const std::string& group, const std::string& partition) override {
    auto body = store_->client_->Get(BlobLeaserCheckpointer::BlobName(hub_, group, partition));
    // A failed read, an empty blob and unreadable JSON end alike in the empty position.
    if (!body || body->empty()) return Checkpoint{};
    auto cp = Checkpoint::FromJSON(*body);
    return cp ? *cp : Checkpoint{};
  }

  base::Status Write(const std::string& group, const std::string& partition,
                     const Checkpoint& cp) override {
    const std::string blob = BlobLeaserCheckpointer::BlobName(hub_, group, partition);
    // Looked up anew for each write, so once a lease is lost or released the old receiver can no
    // longer store a position through this object.
    const std::string lease = store_->LeaseOf(blob);
    if (lease.empty()) return base::Fail("no lease held on partition " + partition);
    // The owner is sent along because a blob write in Azure replaces the metadata with the
    // content; without it `Inspect` would see a leased partition with no owner.
    return store_->client_->Put(blob, cp.ToJSON(), lease, {{std::string(kOwnerKey), owner_}});
  }

 private:
  BlobLeaserCheckpointer* const store_;
  const std::string hub_, owner_;
};

base::Result<std::unique_ptr<BlobLeaserCheckpointer>> BlobLeaserCheckpointer::New(
    SharedKeyCredential cred, std::string container, std::string endpoint,
    std::chrono::nanoseconds timeout) {
  if (container.empty()) return base::Fail("storage container name must not be empty");
  if (endpoint.empty()) endpoint = "https://" + cred.Account() + ".blob.core.windows.net";
  auto client = std::make_unique<BlobClient>(std::move(cred), std::move(endpoint),
                                             std::move(container), timeout);
  return std::unique_ptr<BlobLeaserCheckpointer>(new BlobLeaserCheckpointer(std::move(client)));
}

std::string BlobLeaserCheckpointer::BlobName(const std::string& hub, const std::string& group,
                                             const std::string& partition) {
  // Hub "h", group "$Default" and partition "3" give "h/Default/3".
  std::string g;
  for (char c : group) {
    if (c != '$') g += c;
  }
  return hub + "/" + g + "/" + partition;
}

std::string BlobLeaserCheckpointer::LeaseOf(const std::string& blob) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(blob);
  // An empty string means that this host holds no lease on the blob.
  return it == leases_.end() ? std::string() : it->second;
}

base::Status BlobLeaserCheckpointer::EnsureStore(const std::string& hub, const std::string& group,
                                                 const std::vector<std::string>& partitions) {
  // The container must be there before its blobs, and the blobs before `Acquire`, since a lease is
  // taken on an existing blob. The first failure ends the preparation.
  if (auto st = client_->CreateContainer(); !st) return st;
  for (const auto& p : partitions) {
    if (auto st = client_->CreateIfAbsent(BlobName(hub, group, p), Checkpoint{}.ToJSON()); !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Result<BlobLeaserCheckpointer::LeaseInfo> BlobLeaserCheckpointer::Inspect(
    const std::string& hub, const std::string& group, const std::string& partition) {
  auto resp = client_->Head(BlobName(hub, group, partition));
  if (!resp) return base::Fail(resp.error());
  LeaseInfo info;
  // Other states, such as available, expired or broken, count as free to take.
  info.leased = resp->Header("x-ms-lease-state") == "leased";
  // `Release` does not clear the owner, so this may name a former holder; it tells something only
  // while `leased` is true.
  info.owner = resp->Header("x-ms-meta-" + std::string(kOwnerKey));
  return info;
}

base::Status BlobLeaserCheckpointer::Acquire(const std::string& hub, const std::string& group,
                                             const std::string& partition, const std::string& owner,
                                             bool steal) {
  const std::string blob = BlobName(hub, group, partition);
  if (steal) {
    // Breaking needs no lease id, which the thief does not know. The former holder finds out at
    // its next `Renew`, which fails.
    if (auto st = client_->Lease(blob, "break", ""); !st) return st;
  }
  // The id is proposed by this side and kept in `leases_`, as later writes, renewals and the
  // release must present it.
  const std::string lease = NewUUID();
  if (auto st = client_->Lease(blob, "acquire", lease, static_cast<int>(lease_duration.count()));
      !st) {
    return st;
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the write below, so that `Release` finds the lease if that write fails.
    leases_[blob] = lease;
  }
  // The owner is written with the checkpoint, so that the other hosts see who holds it.
  auto body = client_->Get(blob);
  std::string content = body && !body->empty() ? *body : Checkpoint{}.ToJSON();
  if (auto st = client_->Put(blob, content, lease, {{std::string(kOwnerKey), owner}}); !st) {
    // Gives the lease back at once; otherwise the partition would stay blocked, with no reader,
    // until the lease ran out.
    Release(hub, group, partition);
    return st;
  }
  return base::Ok();
}

base::Status BlobLeaserCheckpointer::Renew(const std::string& hub, const std::string& group,
                                           const std::string& partition) {
  const std::string blob = BlobName(hub, group, partition);
  const std::string lease = LeaseOf(blob);
  if (lease.empty()) return base::Fail("no lease held on partition " + partition);
  auto st = client_->Lease(blob, "renew", lease);
  if (!st) {
    std::lock_guard lock(mu_);
    // A failed renewal for whatever reason counts as a lost lease: further position writes fail,
    // and a later `Release` does nothing.
    leases_.erase(blob);
  }
  return st;
}

void BlobLeaserCheckpointer::Release(const std::string& hub, const std::string& group,
                                     const std::string& partition) {
  const std::string blob = BlobName(hub, group, partition);
  std::string lease;
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(blob);
    // Nothing held is not an error, so releasing twice is harmless.
    if (it == leases_.end()) return;
    lease = it->second;
    // Forgotten before the request goes out, so no new write picks up a lease that is being
    // released. The request itself runs without the lock.
    leases_.erase(it);
  }
  if (auto st = client_->Lease(blob, "release", lease); !st) {
    // Logged and not returned: the lease then ends by itself when its duration is over.
    log::Warn("Failed to release the lease of eventhub partition %s, err: %v", partition,
              st.error());
  }
}

std::unique_ptr<Checkpointer> BlobLeaserCheckpointer::For(std::string hub, std::string owner) {
  // The result points back to this store and must not outlive it.
  return std::make_unique<HubCheckpointer>(this, std::move(hub), std::move(owner));
}

// `checkpoints_` reads `ep_`, `store_` and the argument `options`, so the class must declare it
// after the first two and before `options_`, which moves the argument away.
ProcessorHost::ProcessorHost(Endpoint ep, std::unique_ptr<BlobLeaserCheckpointer> store,
                             std::string group, ProcessorOptions options)
    : ep_(std::move(ep)),
      store_(std::move(store)),
      checkpoints_(store_->For(ep_.hub, options.host_name)),
      group_(std::move(group)),
      options_(std::move(options)) {}

base::Result<std::unique_ptr<ProcessorHost>> ProcessorHost::New(
    std::string ns_host, std::string hub, std::shared_ptr<const TokenProvider> tokens,
    std::unique_ptr<BlobLeaserCheckpointer> store, std::string group, ProcessorOptions options) {
  if (ns_host.empty()) return base::Fail("namespace host must not be empty");
  if (hub.empty()) return base::Fail("hub name must not be empty");
  if (!tokens) return base::Fail("a token provider is needed");
  if (!store) return base::Fail("a lease and checkpoint store is needed");
  // The name is written as lease owner and compared in `Rebalance`, so it must differ between
  // hosts; a generated one does.
  if (options.host_name.empty()) options.host_name = "host-" + NewUUID();
  Endpoint ep;
  ep.host = std::move(ns_host);
  ep.hub = std::move(hub);
  // 5671 is the standard port of AMQP over TLS. A given address replaces the whole URL, while
  // `ep.host` keeps the namespace host.
  ep.url = options.amqp_url.empty() ? "amqps://" + ep.host + ":5671" : options.amqp_url;
  ep.tokens = std::move(tokens);
  return std::unique_ptr<ProcessorHost>(
      new ProcessorHost(std::move(ep), std::move(store), std::move(group), std::move(options)));
}

ProcessorHost::~ProcessorHost() { (void)Close(); }

std::string ProcessorHost::RegisterHandler(Handler handler) {
  const std::string id = NewUUID();
  std::lock_guard lock(handlers_mu_);
  handlers_[id] = std::move(handler);
  // The id is what `UnregisterHandler` needs to remove this handler again.
  return id;
}

base::Status ProcessorHost::UnregisterHandler(const std::string& id) {
  std::lock_guard lock(handlers_mu_);
  if (handlers_.erase(id) == 0) return base::Fail(base::Sprintf("no handler with id %q", id));
  return base::Ok();
}

base::Status ProcessorHost::Dispatch(const Event& ev) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    // Copied so that the handlers run without the lock and may register or unregister others
    // themselves. A handler removed meanwhile can still get this one event.
    for (const auto& [id, h] : handlers_) handlers.push_back(h);
  }
  // Unrecorded without a handler, so that a later host reads the event.
  if (handlers.empty()) return base::Fail("no event handler registered");
  for (const auto& h : handlers) {
    // The first failure ends the round and goes back to the receiver; handlers called before it
    // have already seen the event.
    if (auto st = h(ev); !st) return st;
  }
  return base::Ok();
}

base::Status ProcessorHost::Start() {
  auto ids = GetPartitionIDs(ep_, options_.start_timeout);
  if (!ids)
    return base::Fail(base::Error::Context("failed to read the partition ids", ids.error()));
  if (ids->empty()) return base::Fail("the hub has no partitions");
  // Set before the thread starts and not changed by it, which is why `Rebalance` reads it without
  // the lock.
  partitions_ = std::move(*ids);
  if (auto st = store_->EnsureStore(ep_.hub, group_, partitions_); !st) {
    return base::Fail(base::Error::Context("failed to prepare the lease store", st.error()));
  }
  {
    std::lock_guard lock(mu_);
    // Lets a host that was closed start again.
    stopping_ = false;
  }
  loop_ = base::NamedThread("eventhub-eph", [this] { Loop(); });
  return base::Ok();
}

base::Status ProcessorHost::Close() {
  {
    std::lock_guard lock(mu_);
    // Changed under the lock, so `Loop` cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the receivers are collected, as a running `Rebalance` could still add one. After
  // a second `Close`, or without a `Start`, there is no thread to join.
  if (loop_.joinable()) loop_.join();
  std::map<std::string, std::unique_ptr<PartitionReceiver>> receivers;
  {
    std::lock_guard lock(mu_);
    receivers.swap(receivers_);
  }
  for (auto& [p, r] : receivers) {
    // The receiver closes before its lease is released, because its last position write needs the
    // lease.
    r->Close();
    store_->Release(ep_.hub, group_, p);
  }
  return base::Ok();
}

std::vector<std::string> ProcessorHost::Owned() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, r] : receivers_) out.push_back(p);
  return out;
}

void ProcessorHost::Loop() {
  while (true) {
    // The first pass runs at once, without waiting for an interval.
    Rebalance();
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a stop that came during `Rebalance` ends the
    // loop right away.
    if (cv_.wait_for(lock, options_.rebalance_interval, [&] { return stopping_; })) return;
  }
}

// One pass in three steps: renew or drop what is held, count what the other hosts hold, then take
// free partitions or a single one from an overloaded host. It runs on the loop thread, and `mu_`
// is held for short looks at the shared state, not during store requests.
void ProcessorHost::Rebalance() {
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  // Keep what is still ours; a receiver that gave up frees its partition.
  std::vector<std::string> owned = Owned();
  for (const auto& p : owned) {
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      // `at` finds the entry because this thread is the one that adds and erases while it runs;
      // `Close` empties the map after joining it.
      ended = receivers_.at(p)->Ended();
    }
    auto st =
        ended ? base::Status(base::Fail("receiver ended")) : store_->Renew(ep_.hub, group_, p);
    if (!st) {
      log::Info("eventhub host %s lost partition %s: %v", options_.host_name, p, st.error());
      std::unique_ptr<PartitionReceiver> r;
      {
        std::lock_guard lock(mu_);
        // Moved out under the lock and closed outside it, so that `Owned` need not wait for the
        // receiver to finish.
        r = std::move(receivers_.at(p));
        receivers_.erase(p);
      }
      r->Close();
      // With a failed renewal the lease is already forgotten, so just the ended receiver has one
      // to give back. Its partition is then free for the second half of this pass or for another
      // host.
      if (ended) store_->Release(ep_.hub, group_, p);
    }
  }
  if (stopping()) return;

  std::map<std::string, int> counts;  // owner -> partitions leased
  std::vector<std::string> free;
  std::map<std::string, std::string> owner_of;
  // Read again, as the renewals may have dropped some.
  owned = Owned();
  const std::set<std::string> mine(owned.begin(), owned.end());
  for (const auto& p : partitions_) {
    if (mine.count(p) != 0) continue;
    auto info = store_->Inspect(ep_.hub, group_, p);
    if (!info) {
      log::Warn("eventhub host %s cannot read the lease of partition %s, err: %v",
                options_.host_name, p, info.error());
      // Neither free nor counted, so it is left alone until the next pass.
      continue;
    }
    if (!info->leased) {
      free.push_back(p);
    } else if (info->owner != options_.host_name) {
      // A partition leased under this host's own name but without a receiver is left out of both
      // lists; it becomes free when that lease ends.
      counts[info->owner]++;
      owner_of[p] = info->owner;
    }
  }
  // The other hosts that hold a lease, plus this one. A host that holds nothing yet is not seen by
  // the others.
  const size_t hosts = counts.size() + 1;
  // Rounded up, so that the shares together cover the hub: 8 partitions and 3 hosts give (8 + 2) /
  // 3 = 3.
  const size_t share = (partitions_.size() + hosts - 1) / hosts;
  size_t held = mine.size();

  // Leases the partition first and opens the receiver second, since its positions can be stored
  // only under the lease. Returns true when the receiver is running.
  auto take = [&](const std::string& p, bool steal) {
    // Asked before each take, so that `Close` does not wait for a whole round of requests.
    if (stopping()) return false;
    if (auto st = store_->Acquire(ep_.hub, group_, p, options_.host_name, steal); !st) {
      log::Debug("eventhub host %s did not get partition %s: %v", options_.host_name, p,
                 st.error());
      return false;
    }
    // The handler captures `this`; `Close`, which the destructor calls, ends the receivers before
    // the host goes.
    auto r = PartitionReceiver::Open(
        ep_, group_, p, checkpoints_.get(), [this](const Event& ev) { return Dispatch(ev); },
        options_.receiver);
    if (!r) {
      log::Error("eventhub host %s failed to receive partition %s, err: %v", options_.host_name, p,
                 r.error());
      // Without a receiver the lease would just keep other hosts away.
      store_->Release(ep_.hub, group_, p);
      return false;
    }
    log::Debug("eventhub host %s took partition %s", options_.host_name, p);
    std::lock_guard lock(mu_);
    receivers_[p] = std::move(*r);
    return true;
  };

  for (const auto& p : free) {
    if (held >= share) break;
    // A partition that could not be taken does not count, and the next free one is tried.
    if (take(p, false)) ++held;
  }
  if (held >= share) return;
  // One partition at a time from a host above its share, so the hosts settle without thrashing.
  for (const auto& [p, owner] : owner_of) {
    // With 4 partitions all held by one host, a newcomer gets a share of 2. It steals one while
    // the other holds 4 and another in the next pass at 3; then it holds 2 and returns above.
    if (counts[owner] > static_cast<int>(share)) {
      // Ends the pass after one successful theft; a failed one moves on to the next candidate.
      if (take(p, true)) return;
    }
  }
}

}  // namespace mv::eventhubs
