// Compact JSON text written straight into one string, as the variables page is built: no value
// tree and no text of its own per entry. What it writes is byte for byte what dumping the same
// value with nlohmann::json writes (`dump()` without indent, non-ASCII kept): the same escapes,
// the same number forms (shortest round-trip doubles, "null" for what is not finite), and text
// that is not UTF-8 refused with the library's own exception, or replaced, as the writer was
// told. Keys are written in the order given: to read as a dumped object, a writer gives them in
// ascending byte order, once each.
//
// A `JsonText` is used by one thread at a time; it appends to a string it does not own, which
// must outlive it. It keeps the local times of the seconds it was asked to write (see
// LocalTimeText): one writer is made for one page.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/exp/local_time.h"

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
  void String(std::string_view s) { Quoted(kNothing, s, kNothing); }
  void Number(double d);
  void Bool(bool b);
  void Null();
  // A key and its colon.
  void Key(std::string_view k) { Quoted(kNothing, k, ':'); }
  // The same after `before`, the punctuation in front of it ('{' or ','), in one step.
  void Key(char before, std::string_view k) { Quoted(before, k, ':'); }
  // Ends an object whose keys were written after `before` ('{' for the first, then ','): `before`
  // is what the next key would have had, '{' while there was none.
  void EndObject(char before);
  // The texts of local times for this writer's page (see LocalTimeText).
  LocalTimeText& local_times() { return times_; }

 private:
  class Dumper;
  class Reader;
  template <typename Int>
  void Integer(Int i);
  // `before`, `s` as a JSON string, then `after`: punctuation, or nothing.
  static constexpr char kNothing = '\0';
  void Quoted(char before, std::string_view s, char after);
  // The same for text with bytes to escape from `i` on (those before are plain).
  void Escaped(char before, std::string_view s, size_t i, char after);
  // Text as it is (punctuation and literals), appended in one step.
  void Raw(std::string_view text);
  Dumper& dumper();

  std::string& out_;
  const BadText bad_;
  std::unique_ptr<Dumper> dumper_;  // made at the first value that needs the library
  LocalTimeText times_;
};

namespace internal {
// The length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when it is not
// one: overlong forms, surrogates and what lies beyond U+10FFFF are not.
size_t Utf8SequenceLength(std::string_view s);
}  // namespace internal

}  // namespace mv::exp
