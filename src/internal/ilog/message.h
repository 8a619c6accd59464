// Log units: what an input hands on (`Message`) and what travels inside a
// pipe (`Log`).
//
// The raw bytes of a message are held behind a shared pointer to const: the
// router makes one `Log` per pipe from one message, and every one of them, and
// every successor pipe that receives a `Log` from its predecessor, reads the
// same bytes without copying them. Nobody may change them once shared.
// A `Log` itself is handed between pipe tasks by `LogPtr`; only the task that
// currently holds it annotates it (fields, metadata).
#pragma once

#include <any>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace mv::ilog {

namespace detail {

// The blocks of logs and line bytes a thread let go of, kept for the next ones it makes: a line
// costs a block for its bytes and one for its log in each pipe, and taking a block back from
// here is a few instructions where the allocator's call is several dozen. It is inline, so that a
// line's bytes are taken and given back without a call. Blocks come in classes of 32 bytes up to
// 512; a class keeps freed blocks in a list threaded through them. A thread keeps at most
// kBlockStockBytes (a round of routed lines needs about a third of it); beyond that, and for
// larger blocks, the allocator has them. A block let go of on another thread joins that thread's
// stock. Under the address sanitizer a kept block is poisoned past its link, so that a use of it
// after it was let go of is still caught.
//
// The record is trivially destructible, so it stays usable while the thread's other thread-local
// objects go; constant-initialised, so reaching it costs no set-up check.
inline constexpr size_t kBlockGrain = 32;
inline constexpr size_t kBlockClasses = 16;
inline constexpr size_t kBlockStockBytes = 256 * 1024;

struct BlockStock {
  void* heads[kBlockClasses] = {};
  size_t bytes = 0;
  // The most it keeps: 0 until the closer is made (at the first block let go of) and once the
  // thread ends, so that one comparison tells when a block is not kept.
  size_t limit = 0;
  bool armed = false;   // the closer that drains it at the thread's end is made
  bool closed = false;  // the thread ends: blocks go straight back to the allocator
  void Drain();
};

extern thread_local constinit BlockStock tl_block_stock;

// Makes the closer of the calling thread's stock (at its first kept block).
void ArmBlockStock();
// `GiveBlock` of a block the stock does not keep as it is: the first one of the thread, which
// arms the stock; one past the bound, of no class, or given back as the thread ends.
void GiveBlockAside(void* p, size_t n);

// A size of 0 has no class: (0 - 1) / kBlockGrain is past the last.
[[gnu::always_inline]] inline void* TakeBlock(size_t n) {
  const size_t c = (n - 1) / kBlockGrain;
  if (c >= kBlockClasses) [[unlikely]] {
    return ::operator new(n);
  }
  BlockStock& s = tl_block_stock;
  const size_t size = (c + 1) * kBlockGrain;
  void* p = s.heads[c];
  if (p == nullptr) return ::operator new(size);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
  s.heads[c] = *static_cast<void**>(p);
  s.bytes -= size;
  return p;
}

[[gnu::always_inline]] inline void GiveBlock(void* p, size_t n) {
  const size_t c = (n - 1) / kBlockGrain;
  BlockStock& s = tl_block_stock;
  const size_t size = (c + 1) * kBlockGrain;
  if (c >= kBlockClasses || s.bytes + size > s.limit) [[unlikely]] {
    GiveBlockAside(p, n);
    return;
  }
  *static_cast<void**>(p) = s.heads[c];
  s.heads[c] = p;
  s.bytes += size;
#if defined(__SANITIZE_ADDRESS__)
  // All but the link: the leak checker does not read poisoned memory, and would take the blocks
  // after the first of a list for leaks when a thread still holds its stock at the process's end.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(void*), size - sizeof(void*));
#endif
}

}  // namespace detail

// The count of holders of a shared block (`SharedText`, `Bytes`).
class RefCount {
 public:
  explicit RefCount(size_t n = 1) : n_(n) {}
  void Add(size_t n = 1) { n_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back `n` holds the caller knows are not the last.
  void Drop(size_t n) { n_.fetch_sub(n, std::memory_order_release); }
  // Gives back one hold; true when it was the last, and the block is the caller's to free.
  bool Release() {
    // The only holder changes nothing shared: nobody else can take a hold meanwhile, and the
    // acquiring load sees every other holder's release. It saves a locked instruction per record
    // on the common path, where a record is the last holder of its bytes.
    if (Sole()) return true;
    return n_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  // Gives back `n` holds at once; true when they were the last.
  bool ReleaseMany(size_t n) { return n_.fetch_sub(n, std::memory_order_acq_rel) == n; }
  // True when the caller's hold is the only one.
  bool Sole() const { return n_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<size_t> n_;
};

// A text that many records carry alike (the source id of every message of a source, the group id
// of every log of a group): copies share one immutable string instead of copying its bytes.
// Reads as a `const std::string&`; assigning a new text replaces the shared one.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: implicit, like the string it stands for
      : block_(text.empty() ? nullptr : new Block(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const SharedText& other) : block_(other.block_) {
    if (block_ != nullptr) block_->refs.Add();
  }
  SharedText(SharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedText& operator=(const SharedText& other) {
    if (block_ != other.block_) {
      if (other.block_ != nullptr) other.block_->refs.Add();
      Unref();
      block_ = other.block_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      Unref();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~SharedText() { Unref(); }

  const std::string& str() const { return block_ != nullptr ? block_->text : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return block_ == nullptr; }
  // Lets go of the text: empty, as a text made empty.
  void reset() {
    Unref();
    block_ = nullptr;
  }
  // Trades texts with `other`: no count changes.
  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

  friend class TextStock;

 private:
  // On a cache line of its own: a source's id is copied on one thread while another lets go of
  // older copies, and a neighbour on the line would make each wait for the other core.
  struct alignas(64) Block {
    explicit Block(std::string t) : text(std::move(t)) {}
    RefCount refs;
    const std::string text;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  // Letting go of a copy of the text this thread let go of last is only counted here; the shared
  // count is changed once, when the thread lets go of another text or ends. A source's logs die
  // in runs, so most of them change nothing shared. A text whose last holder went is freed by
  // whoever hands back the last deferred holds.
  //
  // The record is trivially destructible, so it stays usable while the thread's other
  // thread-local objects go; the closer, made when the thread first defers, hands back what it
  // holds when the thread ends, and from then on copies are given back at once (a thread-local
  // made before it goes after it). Reaching the record costs no set-up check per call.
  struct Deferred {
    Block* block = nullptr;
    size_t n = 0;
    bool closed = false;
    bool armed = false;
    void Flush() {
      if (block != nullptr && block->refs.ReleaseMany(n)) delete block;
      block = nullptr;
      n = 0;
    }
  };
  struct DeferredCloser {
    Deferred* d;
    ~DeferredCloser() {
      d->Flush();
      d->closed = true;
    }
  };
  static Deferred& deferred() {
    thread_local constinit Deferred d;
    return d;
  }
  static void Arm(Deferred& d) {
    thread_local DeferredCloser closer{&d};
    d.armed = true;
  }
  // The common cases (no text, or the text this thread let go of last) are inline; the rest is
  // out of line, so that every copy's end stays a few instructions where it is inlined.
  void Unref() {
    if (block_ == nullptr) return;
    Deferred& d = deferred();
    if (d.block == block_) {
      ++d.n;
      return;
    }
    UnrefOther(d);
  }
  [[gnu::noinline]] void UnrefOther(Deferred& d) {
    if (block_->refs.Sole()) {
      delete block_;
    } else if (d.closed) {
      if (block_->refs.Release()) delete block_;
    } else {
      if (!d.armed) Arm(d);
      d.Flush();
      d.block = block_;
      d.n = 1;
    }
  }

  Block* block_ = nullptr;
};

// Hands out copies of one text, taking holds for a lot of them at once: an input stamping its
// id on every record of a read changes the shared count once a lot instead of once a record.
// What is left of the last lot is given back when the stock goes.
class TextStock {
 public:
  TextStock(SharedText text, size_t lot) : text_(std::move(text)), lot_(lot == 0 ? 1 : lot) {}
  ~TextStock() {
    if (left_ > 0) text_.block_->refs.Drop(left_);  // never the last: `text_` holds one
  }
  TextStock(TextStock&& other) noexcept
      : text_(std::move(other.text_)), lot_(other.lot_), left_(std::exchange(other.left_, 0)) {}
  TextStock(const TextStock&) = delete;
  TextStock& operator=(const TextStock&) = delete;

  SharedText Take() {
    if (text_.block_ == nullptr) return {};
    if (left_ == 0) {
      text_.block_->refs.Add(lot_);
      left_ = lot_;
    }
    --left_;
    SharedText copy;
    copy.block_ = text_.block_;
    return copy;
  }
  const SharedText& text() const { return text_; }

 private:
  SharedText text_;
  size_t lot_;
  size_t left_ = 0;
};

// Immutable raw bytes shared by every holder; null stands for no bytes.
//
// One allocation holds the count of holders, the length and the bytes themselves: a line read
// from a file costs one block, not a string and a control block. Copies share the block (an
// atomic count, as with `std::shared_ptr`); nobody may change the bytes once made.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::nullptr_t) {}  // NOLINT: null, like a pointer
  Bytes(const Bytes& other) : block_(other.block_) { Ref(); }
  Bytes(Bytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Bytes& operator=(const Bytes& other) {
    if (block_ != other.block_) {
      other.Ref();
      Unref();
      block_ = other.block_;
    }
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    if (this != &other) {
      Unref();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Bytes() { Unref(); }

  // The bytes of `parts`, one after the other, in one new block; null when they are all empty.
  static Bytes Of(std::initializer_list<std::string_view> parts);
  // `line` with a "\n" after it: what a tailer makes of every line it reads.
  static Bytes Line(std::string_view line);

  explicit operator bool() const { return block_ != nullptr; }
  // Identifies the shared block: equal for every copy of one `Bytes`.
  const void* get() const { return block_; }
  std::string_view view() const {
    return block_ != nullptr ? std::string_view(block_->Data(), block_->size) : std::string_view();
  }
  size_t size() const { return block_ != nullptr ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  void reset() {
    Unref();
    block_ = nullptr;
  }
  // Trades bytes with `other`: no count changes.
  void swap(Bytes& other) noexcept { std::swap(block_, other.block_); }
  friend bool operator==(const Bytes& a, std::nullptr_t) { return a.block_ == nullptr; }

 private:
  struct Block {
    RefCount refs;
    size_t size;
    char* Data() { return reinterpret_cast<char*>(this + 1); }
  };
  void Ref() const {
    if (block_ != nullptr) block_->refs.Add();
  }
  void Unref() {
    if (block_ != nullptr && block_->refs.Release()) Free(block_);
  }
  static void Free(Block* block) {
    const size_t n = sizeof(Block) + block->size;
    block->refs.~RefCount();
    detail::GiveBlock(block, n);
  }
  // A block of `n` bytes held once; `data` is where its bytes go.
  static Bytes Made(size_t n, char*& data) {
    auto* block = static_cast<Block*>(detail::TakeBlock(sizeof(Block) + n));
    new (&block->refs) RefCount(1);
    block->size = n;
    data = block->Data();
    Bytes out;
    out.block_ = block;
    return out;
  }

  Block* block_ = nullptr;
};

using FieldMap = std::map<std::string, std::string>;

// Copies `data` into shared bytes (null when empty, which saves an allocation
// for messages that carry only a custom size).
Bytes MakeBytes(std::string_view data);
inline Bytes Bytes::Line(std::string_view line) {
  char* at = nullptr;
  Bytes out = Made(line.size() + 1, at);
  if (!line.empty()) std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  return out;
}

// A line and its newline as shared bytes, copied once from where it was read.
inline Bytes MakeLine(std::string_view line) { return Bytes::Line(line); }

// The bytes as a view; empty for null.
inline std::string_view View(const Bytes& b) { return b.view(); }

// One framed record (or one received observation) of one source. A plain
// value: moved along the queues from inputs to the router.
struct Message {
  // Provided, so that a value-initialised message (`emplace_back()`) is built member by member
  // rather than zero-filled first and then built.
  Message() noexcept {}
  // A plain record of `id`'s source: its bytes, nothing else.
  Message(SharedText id, Bytes data) noexcept : ID(std::move(id)), Data(std::move(data)) {}

  SharedText ID;          // the source id of the producing source
  int64_t Timestamp = 0;  // Unix ns; 0 lets the router stamp the routing time
  Bytes Data;
  FieldMap Fields;  // empty when the input knows no fields
  std::any Object;
  SharedText ObjectType;   // what `Object` holds; empty without one
  int64_t CustomSize = 0;  // size counted for a message without bytes

  // Length of the bytes when there are any, otherwise `CustomSize`.
  double Size() const {
    return static_cast<double>(!Data.empty() ? static_cast<int64_t>(Data.size()) : CustomSize);
  }
  std::string_view DataView() const { return View(Data); }
};

// What a look for literals found in a record's bytes, carried on the logs made of it so that
// the steps that look for the same literals in the same bytes need not look again (the rules'
// prefilters, logprocessors/literal_prefilter.h). `set` names what was looked for (0: nothing
// was; a name is never given twice in a process, so a log that outlived its set matches no later
// one), `data` and `size` the very bytes looked at.
struct LiteralScan {
  uint64_t set = 0;
  const char* data = nullptr;
  size_t size = 0;
  uint64_t found = 0;  // bit i: literal i of `set` occurs
  bool ascii = true;   // no byte of the text is 0x80 or above
};

// The record inside a pipe.
struct Log {
  // As with `Message`: no zero fill before the members are built.
  Log() noexcept {}

  SharedText SourceID;  // the group id of the source's group
  int64_t Timestamp = 0;
  double OriginalByteSize = 0;
  Bytes RawData;    // shared with every Log made from the same message
  FieldMap Fields;  // a fresh copy per pipe
  FieldMap Metadata;
  // The scan of `RawData` made when the log's record was screened; none when it was not.
  LiteralScan Scanned;

  std::string_view Raw() const { return View(RawData); }

  // "SourceID=%q,RawData=%q,Fields=%v,Metadata=%v", for trace lines.
  std::string String() const;
};

// One pipe's record of `msg` under the group id `source_id`: the bytes are
// shared with the message (and every other pipe's record of it), the fields
// copied afresh, the size taken from the message.
Log LogFromMessage(const Message& msg, std::string source_id);

using LogPtr = std::shared_ptr<Log>;
using ConstLogPtr = std::shared_ptr<const Log>;

namespace detail {

// The logs a thread gave back, whole (control block and record), for its next ones (see
// `Recycle`, and message.cpp). Trivially destructible and constant-initialised, like the block
// stock, so that `MakeLog` takes one inline without a set-up check.
struct LogPool {
  LogPtr* logs = nullptr;  // the pool's places, the first `n` held
  size_t n = 0;
  // The places `logs` has: 0 until they are made and once they are freed or the thread ends, so
  // that one comparison tells when a log given back does not go in.
  size_t room = 0;
  bool armed = false;
  bool closed = false;
  void Drain();
};

extern thread_local constinit LogPool tl_logs;

// `MakeLog` when the thread keeps no log.
LogPtr MakeNewLog();

}  // namespace detail

// A new empty log, as `std::make_shared<Log>()` makes one: one the thread gave back (`Recycle`)
// where it has one, else in a block the thread let go of before where it has one (the bytes of
// lines are kept the same way, up to a bound per thread). Inline: the router makes a log per line
// and pipe. `MakeLogIn` makes it in `place`, which must hold no log, and returns it.
[[gnu::always_inline]] inline Log& MakeLogIn(LogPtr& place) {
  detail::LogPool& pool = detail::tl_logs;
  if (pool.n > 0) [[likely]] {
    place.swap(pool.logs[--pool.n]);
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(place.get(), sizeof(Log));
#endif
  } else {
    place = detail::MakeNewLog();
  }
  return *place;
}
[[gnu::always_inline]] inline LogPtr MakeLog() {
  detail::LogPool& pool = detail::tl_logs;
  if (pool.n > 0) [[likely]] {
    LogPtr log = std::move(pool.logs[--pool.n]);
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(log.get(), sizeof(Log));
#endif
    return log;
  }
  return detail::MakeNewLog();
}
// Lets go of `log` (left null). When nobody else holds it, it is emptied and kept for the next
// `MakeLog` of this thread, up to a bound: the end of a pipe chain gives its logs back, and the
// router's next round takes them again instead of building and freeing a log per line and pipe.
void Recycle(LogPtr& log);
// `Recycle` of each of `logs`.
void RecycleAll(std::span<LogPtr> logs);
// As `RecycleAll`, keeping the list itself with the logs that come back, emptied, in place: the
// router's next round takes it whole (`TakeKeptLogs`) and fills the logs where they lie, instead
// of taking each from the thread's logs and adding it to a list. A thread keeps one list, of at
// most as many logs as it keeps otherwise, and counted against that bound while it is kept; a
// further or longer one's logs go back as `RecycleAll` gives them. `logs` is left empty.
void RecycleList(std::vector<LogPtr>& logs);
// Makes `logs`, which must be empty, the list the calling thread kept (`RecycleList`): logs held
// by nobody else, emptied as `MakeLog` makes them, to be filled in place. Leaves `logs` as it is
// when the thread keeps none.
void TakeKeptLogs(std::vector<LogPtr>& logs);
// Frees the logs and blocks the calling thread keeps for reuse: an input that caught up calls
// it, so that a quiet source holds none.
void ReleaseThreadStock();

namespace detail {
// Bytes of freed blocks the calling thread keeps for reuse, and the most it keeps.
size_t StockedBytesForTest();
size_t StockLimitForTest();
// Logs the calling thread keeps for reuse, and the most it keeps.
size_t PooledLogsForTest();
size_t PoolLimitForTest();
}  // namespace detail

// Quotes a text as a double-quoted literal with escapes (the %q form).
std::string Quote(std::string_view s);
// "map[k1:v1 k2:v2]" in ascending key order (the %v form of a text map).
std::string MapText(const FieldMap& m);

}  // namespace mv::ilog
