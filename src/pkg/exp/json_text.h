// Compact JSON text written straight into one string, as the variables page is built: no value
// tree and no text of its own per entry. What it writes is byte for byte what dumping the same
// value with nlohmann::json writes (`dump()` without indent, non-ASCII kept): the same escapes,
// the same number forms (shortest round-trip doubles, "null" for what is not finite), and text
// that is not UTF-8 refused with the library's own exception, or replaced, as the writer was
// told. Keys are written in the order given: to read as a dumped object, a writer gives them in
// ascending byte order, once each.
//
// A `JsonText` is used by one thread at a time; it appends to a string it does not own, which
// must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace mv::exp {

class JsonText {
 public:
  // What becomes of text that is not UTF-8: refused (the library's type_error is thrown, as a
  // strict dump throws it) or replaced by U+FFFD (as a dump with the replacing handler does).
  enum class BadText { kRefuse, kReplace };

  JsonText(std::string& out, BadText bad);
  ~JsonText();
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  // Where the text goes; punctuation is appended to it directly.
  std::string& out() { return out_; }

  void Value(const nlohmann::json& v);
  // What parsing `text` (without exceptions: text that is not JSON is the library's discarded
  // value) and writing the value gives. Text whose objects have their keys in order, each once
  // (what a dump writes), is written as it is read, without a value tree.
  void Parsed(std::string_view text);
  void String(std::string_view s);
  void Number(double d);
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Null() { out_ += "null"; }
  // A key and its colon.
  void Key(std::string_view k);

 private:
  class Dumper;
  class Reader;
  template <typename Int>
  void Integer(Int i);
  // `s` as a JSON string, then `after`.
  void Quoted(std::string_view s, std::string_view after);
  Dumper& dumper();

  std::string& out_;
  const BadText bad_;
  std::unique_ptr<Dumper> dumper_;  // made at the first value that needs the library
};

namespace internal {
// The length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not
// one: overlong forms, surrogates and what lies beyond U+10FFFF are not.
size_t Utf8SequenceLength(std::string_view s);
}  // namespace internal

}  // namespace mv::exp
