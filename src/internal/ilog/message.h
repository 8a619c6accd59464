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
#include <compare>
#include <ostream>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
using Bytes = std::shared_ptr<const std::string>;
using FieldMap = std::map<std::string, std::string>;

// Wraps `data` into shared bytes (null when empty, which saves an allocation
// for messages that carry only a custom size).
Bytes MakeBytes(std::string data);
// The bytes as a view; empty for null.
inline std::string_view View(const Bytes& b) {
  return b ? std::string_view(*b) : std::string_view();
}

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
  double Size() const;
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
