#include "internal/ilog/message.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/sprintf.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MV_POISON(p, n) ((void)(p), (void)(n))
#define MV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace mv::ilog {

namespace detail {

thread_local constinit BlockStock tl_block_stock;

void BlockStock::Drain() {
  for (size_t c = 0; c < kBlockClasses; ++c) {
    while (void* p = heads[c]) {
      MV_UNPOISON(p, (c + 1) * kBlockGrain);
      heads[c] = *static_cast<void**>(p);
      ::operator delete(p);
    }
  }
  bytes = 0;
}

}  // namespace detail

namespace {

// The blocks of logs and line bytes a thread let go of (message.h, `detail::BlockStock`). The
// closer, made when the thread first keeps a block, frees what is kept when the thread ends, and
// from then on blocks go straight back to the allocator.
struct StockCloser {
  ~StockCloser() {
    detail::tl_block_stock.Drain();
    detail::tl_block_stock.closed = true;
    detail::tl_block_stock.limit = 0;
  }
};

using detail::GiveBlock;
using detail::TakeBlock;

template <typename T>
struct StockAllocator {
  using value_type = T;
  StockAllocator() = default;
  template <typename U>
  StockAllocator(const StockAllocator<U>&) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return static_cast<T*>(TakeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { GiveBlock(p, n * sizeof(T)); }
  friend bool operator==(const StockAllocator&, const StockAllocator&) { return true; }
};

// The logs a thread gave back, whole (control block and record), for its next ones: a log taken
// from here costs a few instructions where building one and freeing it cost about a hundred.
// Only a log nobody else holds comes here, emptied as `MakeLog` hands logs out; under the address
// sanitizer its record is poisoned while it waits, so that a use of it meanwhile is still caught.
// The list itself is made at the first log given back and freed with what it holds when the
// thread caught up (`ReleaseThreadStock`) or ends; from then on logs are let go of at once.
constexpr size_t kPooledLogs = 512;
#if defined(__SANITIZE_THREAD__)
constexpr bool kNoReuse = true;
#else
constexpr bool kNoReuse = false;
#endif

using detail::LogPool;
using detail::tl_logs;

struct LogPoolCloser {
  ~LogPoolCloser() {
    tl_logs.Drain();
    tl_logs.closed = true;
  }
};

void ArmLogPool() {
  thread_local LogPoolCloser closer;
  tl_logs.armed = true;
}

// Back to the state of a log just made; the log is held once, by the caller. Every member is
// named, so that one added later fails to compile until it is emptied here too (a reused log
// would otherwise carry it over from one line to the next). Inline where logs are given back: it
// runs once per log and pipe.
[[gnu::always_inline]] inline void Empty(Log& log) {
  auto& [source_id, timestamp, byte_size, raw, fields, metadata, scanned] = log;
  source_id.reset();
  scanned = LiteralScan();
  timestamp = 0;
  byte_size = 0;
  raw.reset();
  if (!fields.empty()) fields.clear();
  if (!metadata.empty()) metadata.clear();
}

}  // namespace

namespace {

// The list of logs `RecycleList` kept for the thread's next round. `kept_gone` tells that the
// thread ends and the list is gone (or going): from then on nothing is kept.
thread_local constinit bool kept_gone = false;
struct KeptLogs {
  std::vector<LogPtr> logs;
  ~KeptLogs() { kept_gone = true; }
};
std::vector<LogPtr>* KeptList() {
  if (kept_gone) return nullptr;
  thread_local KeptLogs kept;
  return &kept.logs;
}

}  // namespace

void ReleaseThreadStock() {
  if (std::vector<LogPtr>* kept = KeptList(); kept != nullptr && kept->capacity() > 0) {
    std::vector<LogPtr>().swap(*kept);
  }
  if (tl_logs.logs != nullptr) tl_logs.Drain();
  if (detail::tl_block_stock.bytes > 0) detail::tl_block_stock.Drain();
}

namespace detail {
void ArmBlockStock() {
  thread_local StockCloser closer;
  tl_block_stock.armed = true;
  tl_block_stock.limit = kBlockStockBytes;
}
void GiveBlockAside(void* p, size_t n) {
  BlockStock& s = tl_block_stock;
  const size_t c = (n - 1) / kBlockGrain;
  if (c < kBlockClasses && !s.armed && !s.closed) {
    ArmBlockStock();
    GiveBlock(p, n);
    return;
  }
  ::operator delete(p);
}
size_t StockedBytesForTest() { return tl_block_stock.bytes; }
size_t StockLimitForTest() { return kBlockStockBytes; }
size_t PooledLogsForTest() { return tl_logs.n; }
size_t PoolLimitForTest() { return kNoReuse ? 0 : kPooledLogs; }
}  // namespace detail

namespace detail {

thread_local constinit LogPool tl_logs;

void LogPool::Drain() {
  room = 0;
  for (size_t i = 0; i < n; ++i) {
    MV_UNPOISON(logs[i].get(), sizeof(Log));
    logs[i].reset();
  }
  n = 0;
  delete[] logs;
  logs = nullptr;
}

LogPtr MakeNewLog() { return std::allocate_shared<Log>(StockAllocator<Log>()); }

}  // namespace detail

namespace {

void RecycleAside(LogPtr& log);

// `Recycle`, inline in `RecycleAll`: the end of a pipe chain gives back a batch of logs at a time.
[[gnu::always_inline]] inline void RecycleOne(LogPtr& log) {
  if (log == nullptr) return;
  LogPool& pool = tl_logs;
  // Held elsewhere too, or no room (none made yet, full, or the thread ends): see RecycleAside.
  // The thread sanitizer does not see the fence below, so a log another thread held would read
  // to it as a race: it gets none back.
  if (kNoReuse || log.use_count() != 1 || pool.n >= pool.room) [[unlikely]] {
    RecycleAside(log);
    return;
  }
  // The last other holder let go with a release; what it did to the log comes before the reuse.
  std::atomic_thread_fence(std::memory_order_acquire);
  Empty(*log);
  MV_POISON(log.get(), sizeof(Log));
  // The place is empty (`MakeLog` moved its log out): a swap leaves `log` null, with nothing to
  // let go of.
  pool.logs[pool.n++].swap(log);
}

// A log the pool does not take as it is: the first one of a thread (or the first after its
// pool was freed) makes the pool's places and goes in; one held elsewhere too, one past the
// places, or one given back as the thread ends, only lets go of this hold.
[[gnu::noinline]] void RecycleAside(LogPtr& log) {
  LogPool& pool = tl_logs;
  if (!kNoReuse && log.use_count() == 1 && pool.logs == nullptr && !pool.closed) {
    if (!pool.armed) ArmLogPool();
    pool.logs = new LogPtr[kPooledLogs];
    // Less the logs of a list the thread keeps whole (RecycleList).
    const std::vector<LogPtr>* kept = KeptList();
    pool.room = kPooledLogs - (kept != nullptr ? kept->size() : 0);
    RecycleOne(log);
    return;
  }
  log.reset();
}

}  // namespace

void Recycle(LogPtr& log) { RecycleOne(log); }

void RecycleAll(std::span<LogPtr> logs) {
  for (LogPtr& log : logs) RecycleOne(log);
}

void RecycleList(std::vector<LogPtr>& logs) {
  std::vector<LogPtr>* kept = kNoReuse ? nullptr : KeptList();
  // A list longer than the logs the pool keeps is not kept whole either.
  if (kept == nullptr || !kept->empty() || logs.size() > kPooledLogs) {
    RecycleAll(logs);
    logs.clear();
    return;
  }
  // The logs nobody else holds are emptied and close up; the others are let go of.
  size_t n = 0;
  for (LogPtr& log : logs) {
    if (log == nullptr) continue;
    if (log.use_count() != 1) {
      log.reset();
      continue;
    }
    // As in RecycleOne: the last other holder let go with a release.
    std::atomic_thread_fence(std::memory_order_acquire);
    Empty(*log);
    LogPtr& place = logs[n++];
    if (&place != &log) place.swap(log);
  }
  logs.resize(n);
  kept->swap(logs);
  // The empty list the thread held goes with the caller's.
  logs.clear();
  // The list's logs count against the pool's bound while it is kept.
  if (tl_logs.logs != nullptr) tl_logs.room = kPooledLogs - n;
}

void TakeKeptLogs(std::vector<LogPtr>& logs) {
  std::vector<LogPtr>* kept = KeptList();
  if (kept == nullptr || kept->empty()) return;
  logs.swap(*kept);
  if (tl_logs.logs != nullptr) tl_logs.room = kPooledLogs;
}

Bytes Bytes::Of(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  if (n == 0) return nullptr;
  char* at = nullptr;
  Bytes out = Made(n, at);
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

Bytes MakeBytes(std::string_view data) { return Bytes::Of({data}); }

Log LogFromMessage(const Message& msg, std::string source_id) {
  Log log;
  log.SourceID = std::move(source_id);
  log.Timestamp = msg.Timestamp;
  log.OriginalByteSize = msg.Size();
  log.RawData = msg.Data;
  log.Fields = msg.Fields;
  return log;
}

std::string Quote(std::string_view s) { return base::Quote(s); }

std::string MapText(const FieldMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string Log::String() const {
  std::string out = "SourceID=";
  out += Quote(SourceID);
  out += ",RawData=";
  out += Quote(Raw());
  out += ",Fields=";
  out += MapText(Fields);
  out += ",Metadata=";
  out += MapText(Metadata);
  return out;
}

}  // namespace mv::ilog
