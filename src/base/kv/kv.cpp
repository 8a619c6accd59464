/*
 * Runs transactions directly on one ordered map under a reader-writer lock. A write changes the
 * map at once and notes the earlier state, which is put back if the caller's function returns an
 * error. Reads compare expiries with the clock reading taken when the transaction began, so an
 * expired entry is hidden while it still takes up memory. A successful update passes its expiries
 * to the store's heap and then frees whatever is due.
 */
#include "base/kv/kv.h"

#include <mutex>

namespace mv::base {
namespace {

Error NotFound() { return Error("Key not found", std::string(kKindNotFound)); }

// The expiry second itself counts as expired: an entry set to expire at 12 is gone once the clock
// reads 12.
bool Expired(const KVEntry& e, int64_t now_sec) {
  return e.expires_at != 0 && e.expires_at <= now_sec;
}

// Rounds towards the past, so -0.5 s becomes -1, where a plain duration cast would give 0.
int64_t FloorSeconds(std::chrono::nanoseconds t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return s.count();
}

// floor((a + b) / 1 s) without adding the nanosecond counts, which overflow for a time-to-live of
// a couple of centuries. Whole seconds of either fit many times over in 64 bits.
int64_t FloorSecondsOfSum(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  int64_t sec = 0;
  int64_t rest = 0;  // sum of the two parts below a second, each in [0, 1 s)
  // For 10.7 s and 1.5 s the whole seconds add up to 11 and the rests to 1.2 s, which carries one
  // more: 12.
  for (int64_t n : {a.count(), b.count()}) {
    int64_t q = n / kPerSecond;
    int64_t r = n % kPerSecond;
    // Division truncates towards zero, so -0.2 s arrives as 0 and -0.2; this makes it -1 and 0.8,
    // keeping the rest non-negative.
    if (r < 0) {
      q -= 1;
      r += kPerSecond;
    }
    sec += q;
    rest += r;
  }
  return sec + (rest >= kPerSecond ? 1 : 0);
}

}  // namespace

bool IsKeyNotFound(const Error& err) { return err.Is(kKindNotFound); }

// --- iterator ---

void KVIterator::SkipExpired() {
  while (it_ != map_->end() && Expired(it_->second, now_sec_)) ++it_;
}

void KVIterator::Seek(std::string_view key) {
  it_ = map_->lower_bound(key);
  positioned_ = true;
  SkipExpired();
}

void KVIterator::Rewind() {
  it_ = map_->begin();
  positioned_ = true;
  SkipExpired();
}

// The flag is tested first because the map iterator holds no position until Seek or Rewind, and
// comparing it with end() would be undefined.
bool KVIterator::Valid() const { return positioned_ && it_ != map_->end(); }

bool KVIterator::ValidForPrefix(std::string_view prefix) const {
  return Valid() && std::string_view(it_->first).starts_with(prefix);
}

// Needs Valid() to be true, as nothing is checked here; the view borrows the map's own key.
std::string_view KVIterator::Key() const { return it_->first; }

Result<std::string_view> KVIterator::Value() const {
  if (!Valid()) return Fail("iterator is not on an entry");
  return std::string_view(it_->second.value);
}

int64_t KVIterator::ExpiresAt() const { return it_->second.expires_at; }

void KVIterator::Next() {
  if (!Valid()) return;
  ++it_;
  SkipExpired();
}

// --- transaction ---

Result<std::string> KVTxn::Get(std::string_view key) const {
  auto it = store_->map_.find(key);
  if (it == store_->map_.end() || Expired(it->second, now_sec_)) return std::unexpected(NotFound());
  return it->second.value;
}

Status KVTxn::Put(std::string_view key, std::string_view value, int64_t expires_at) {
  if (!update_) return Fail("No sets or deletes are allowed in a read-only transaction");
  auto [it, inserted] = store_->map_.try_emplace(std::string(key));
  // Copied before the value is overwritten below. For a new key only its absence matters, so an
  // empty entry stands in.
  undo_.push_back(Undo{it->first, !inserted, inserted ? KVEntry{} : it->second});
  it->second.value.assign(value);
  it->second.expires_at = expires_at;
  if (expires_at != 0) expiries_.emplace_back(expires_at, it->first);
  return Ok();
}

Status KVTxn::Set(std::string_view key, std::string_view value) { return Put(key, value, 0); }

Status KVTxn::SetWithTTL(std::string_view key, std::string_view value,
                         std::chrono::nanoseconds ttl) {
  // The expiry is taken from the clock reading of the set itself, as whole
  // seconds; a ttl that rounds to the present leaves the entry already gone.
  auto now = store_->options_.now().time_since_epoch();
  int64_t at = FloorSecondsOfSum(std::chrono::duration_cast<std::chrono::nanoseconds>(now), ttl);
  if (at == 0) at = -1;  // 0 means "never"; keep the entry expired instead
  return Put(key, value, at);
}

Status KVTxn::Delete(std::string_view key) {
  if (!update_) return Fail("No sets or deletes are allowed in a read-only transaction");
  auto it = store_->map_.find(key);
  if (it == store_->map_.end()) return Ok();
  undo_.push_back(Undo{it->first, true, std::move(it->second)});
  store_->map_.erase(it);
  return Ok();
}

KVIterator KVTxn::NewIterator() const { return KVIterator(&store_->map_, now_sec_); }

void KVTxn::Rollback() {
  // Newest first, so that a key set twice ends at its oldest state: with "old" then "new1"
  // recorded, the other order would leave "new1".
  for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) {
    if (u->existed) {
      store_->map_.insert_or_assign(u->key, std::move(u->old));
    } else {
      store_->map_.erase(u->key);
    }
  }
  undo_.clear();
  expiries_.clear();
}

// --- store ---

KVStore::KVStore(KVOptions options) : options_(std::move(options)) {
  if (options_.clock != nullptr) {
    const Clock* clock = options_.clock;
    options_.now = [clock] { return clock->Now(); };
  }
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

KVStore::~KVStore() = default;

Result<std::unique_ptr<KVStore>> KVStore::Open(KVOptions options) {
  return std::unique_ptr<KVStore>(new KVStore(std::move(options)));
}

int64_t KVStore::NowSeconds() const {
  return FloorSeconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.now().time_since_epoch()));
}

Status KVStore::Update(const std::function<Status(KVTxn&)>& fn) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("DB Closed");
  KVTxn txn(this, true, NowSeconds());
  Status st = fn(txn);
  if (!st) {
    txn.Rollback();
    return st;
  }
  // Only now do the expiries reach the heap, so a rolled-back transaction leaves none there.
  for (auto& e : txn.expiries_) expiries_.push(std::move(e));
  ++commits_;
  // The clock is read again, so entries that ran out while the function was running go too.
  Reclaim(NowSeconds());
  return Ok();
}

Status KVStore::View(const std::function<Status(KVTxn&)>& fn) const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail("DB Closed");
  // The cast is needed because a transaction holds a mutable store; with the update flag false,
  // Put and Delete refuse before touching the map.
  KVTxn txn(const_cast<KVStore*>(this), false, NowSeconds());
  return fn(txn);
}

void KVStore::Reclaim(int64_t now_sec) {
  // Each heap item names a key and the expiry it was set with; a key set
  // again since then carries another expiry and is left alone.
  while (!expiries_.empty() && expiries_.top().first <= now_sec) {
    // Both names refer into the heap's top item, so the pop has to come last.
    const auto& [at, key] = expiries_.top();
    auto it = map_.find(key);
    if (it != map_.end() && it->second.expires_at == at) map_.erase(it);
    expiries_.pop();
  }
}

Status KVStore::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  map_.clear();
  expiries_ = {};
  return Ok();
}

uint64_t KVStore::Commits() const {
  std::shared_lock lock(mu_);
  return commits_;
}

size_t KVStore::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace mv::base
