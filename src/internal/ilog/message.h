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
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace mv::ilog {

// A text that many records carry alike (the source id of every message of a source, the group id
// of every log of a group): copies share one immutable string instead of copying its bytes.
// Reads as a `const std::string&`; assigning a new text replaces the shared one.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT: implicit, like the string it stands for
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ != nullptr ? *text_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return text_ == nullptr; }
  size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.str() <=> b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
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
  friend bool operator==(const Bytes& a, std::nullptr_t) { return a.block_ == nullptr; }

 private:
  struct Block {
    std::atomic<size_t> refs;
    size_t size;
    char* Data() { return reinterpret_cast<char*>(this + 1); }
  };
  void Ref() const {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() {
    if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Free(block_);
    }
  }
  static void Free(Block* block);

  Block* block_ = nullptr;
};

using FieldMap = std::map<std::string, std::string>;

// Copies `data` into shared bytes (null when empty, which saves an allocation
// for messages that carry only a custom size).
Bytes MakeBytes(std::string_view data);
// A line and its newline as shared bytes, copied once from where it was read.
inline Bytes MakeLine(std::string_view line) { return Bytes::Of({line, "\n"}); }

// The bytes as a view; empty for null.
inline std::string_view View(const Bytes& b) { return b.view(); }

// One framed record (or one received observation) of one source. A plain
// value: moved along the queues from inputs to the router.
struct Message {
  SharedText ID;          // the source id of the producing source
  int64_t Timestamp = 0;  // Unix ns; 0 lets the router stamp the routing time
  Bytes Data;
  FieldMap Fields;  // empty when the input knows no fields
  std::any Object;
  std::string ObjectType;
  int64_t CustomSize = 0;  // size counted for a message without bytes

  // Length of the bytes when there are any, otherwise `CustomSize`.
  double Size() const {
    return static_cast<double>(!Data.empty() ? static_cast<int64_t>(Data.size()) : CustomSize);
  }
  std::string_view DataView() const { return View(Data); }
};

// The record inside a pipe.
struct Log {
  SharedText SourceID;  // the group id of the source's group
  int64_t Timestamp = 0;
  double OriginalByteSize = 0;
  Bytes RawData;    // shared with every Log made from the same message
  FieldMap Fields;  // a fresh copy per pipe
  FieldMap Metadata;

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

// Quotes a text as a double-quoted literal with escapes (the %q form).
std::string Quote(std::string_view s);
// "map[k1:v1 k2:v2]" in ascending key order (the %v form of a text map).
std::string MapText(const FieldMap& m);

}  // namespace mv::ilog
