// An ordered key-value store held in memory.
//
// `KVStore` keeps byte-string keys in ascending byte order, each with an
// optional expiry in whole seconds. Work happens inside transactions:
// `Update` runs a read-write transaction whose sets become visible together
// when it returns success and vanish when it returns an error; `View` runs a
// read-only transaction that sees one state throughout, with one reading of
// the clock, so an entry does not expire half-way through a scan.
//
// Thread-safety: all methods may be called from any thread. Read-only
// transactions run beside each other; a read-write transaction runs alone.
// A transaction must not open another one on the same store (the inner one
// would wait for the outer one for ever).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"

namespace mv::base {

using KVClock = std::function<std::chrono::system_clock::time_point()>;

struct KVOptions {
  // Where expiries read the time: `clock` when set (a FakeClock in tests),
  // else `now`, else the system clock. The clock must outlive the store.
  const Clock* clock = nullptr;
  KVClock now;
};

// True when `err` says that a key is not there (as opposed to a real failure).
bool IsKeyNotFound(const Error& err);

class KVStore;

struct KVEntry {
  std::string value;
  int64_t expires_at = 0;  // Unix seconds; 0 = never
};
using KVMap = std::map<std::string, KVEntry, std::less<>>;

// Walks the keys of a transaction in ascending byte order. Valid only inside
// the transaction that made it. Expired entries are stepped over.
class KVIterator {
 public:
  // Moves to the first key not below `key`.
  void Seek(std::string_view key);
  // Moves to the first key.
  void Rewind();
  bool Valid() const;
  // Valid and the current key begins with `prefix`.
  bool ValidForPrefix(std::string_view prefix) const;
  std::string_view Key() const;
  // The current value; fetched only when asked for.
  Result<std::string_view> Value() const;
  // Unix seconds at which the current entry expires, 0 when it never does.
  int64_t ExpiresAt() const;
  void Next();

 private:
  friend class KVTxn;
  using Map = KVMap;
  KVIterator(const Map* map, int64_t now_sec) : map_(map), now_sec_(now_sec) {}
  void SkipExpired();

  const Map* map_;
  int64_t now_sec_;
  Map::const_iterator it_;
  bool positioned_ = false;
};

// One transaction, handed to the function given to `Update` or `View`.
class KVTxn {
 public:
  // The value of `key`; an error for which `IsKeyNotFound` holds when the key
  // is absent or expired.
  Result<std::string> Get(std::string_view key) const;
  // Sets `key` without expiry. Fails in a read-only transaction.
  Status Set(std::string_view key, std::string_view value);
  // Sets `key` to expire `ttl` after now, rounded down to whole seconds. A ttl
  // not above zero gives an entry that has already expired; any ttl up to
  // nanoseconds::max() is counted exactly, in seconds, without overflow.
  Status SetWithTTL(std::string_view key, std::string_view value, std::chrono::nanoseconds ttl);
  Status Delete(std::string_view key);
  KVIterator NewIterator() const;
  bool ReadOnly() const { return !update_; }
  // Number of sets and deletes made so far in this transaction.
  size_t Writes() const { return undo_.size(); }

 private:
  friend class KVStore;
  KVTxn(KVStore* store, bool update, int64_t now_sec)
      : store_(store), update_(update), now_sec_(now_sec) {}
  Status Put(std::string_view key, std::string_view value, int64_t expires_at);
  void Rollback();

  KVStore* store_;
  bool update_;
  int64_t now_sec_;
  // Earlier state of every key this transaction changed, newest last.
  struct Undo {
    std::string key;
    bool existed;
    KVEntry old;
  };
  std::vector<Undo> undo_;
  std::vector<std::pair<int64_t, std::string>> expiries_;
};

class KVStore {
 public:
  static Result<std::unique_ptr<KVStore>> Open(KVOptions options = {});
  ~KVStore();
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // Runs `fn` in a read-write transaction: its writes are kept when it
  // returns success and undone when it returns an error.
  Status Update(const std::function<Status(KVTxn&)>& fn);
  // Runs `fn` in a read-only transaction.
  Status View(const std::function<Status(KVTxn&)>& fn) const;

  // Drops everything; later transactions fail. A second call does nothing.
  Status Close();

  // Read-write transactions committed so far.
  uint64_t Commits() const;
  // Entries held, expired ones not yet reclaimed included.
  size_t Size() const;

 private:
  friend class KVTxn;
  explicit KVStore(KVOptions options);
  int64_t NowSeconds() const;
  // Frees entries whose expiry has passed; runs under the write lock.
  void Reclaim(int64_t now_sec);

  KVOptions options_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  KVMap map_;
  uint64_t commits_ = 0;
  using Expiry = std::pair<int64_t, std::string>;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
};

}  // namespace mv::base
