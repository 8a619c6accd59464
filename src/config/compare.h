// Comparison of configuration records by what the document says, for reload decisions.
//
// `SameContent` walks both records through their `Visit` keys, as the strict decoder does, and
// compares every value. It differs from the records' `operator==` in numbers alone: a ".nan"
// equals ".nan" (and 0 equals -0), so that a document holding a NaN is equal to itself and an
// unchanged document never looks changed. Fields outside `Visit` (such as the generated name of
// an unnamed exec input) are not part of the document and are not compared.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/strict_yaml.h"

namespace mv::config {

namespace compare_internal {

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// Writes every visited value into one text in which two records are equal exactly when their
// contents are: every value is tagged with its kind and texts carry their length, so no two
// different contents write the same text.
class Encoder {
 public:
  std::string out;

  template <typename F>
  void Field(std::string_view key, F& value) {
    Text(key);
    Put(value);
  }
  template <typename R>
  void Inline(R& record) {
    record.Visit(*this);
  }

  template <typename T>
  void Put(const T& v) {
    using namespace yaml_internal;
    if constexpr (std::is_same_v<T, std::string>) {
      out += 's';
      Text(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? 'T' : 'F';
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
      out += std::is_signed_v<T> ? 'i' : 'u';
      Word(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      out += 'd';
      // One form for every NaN, and 0 for -0, as `==` holds 0 == -0.
      if (std::isnan(v)) {
        out += 'n';
      } else {
        Word(std::bit_cast<uint64_t>(v == 0 ? 0.0 : v));
      }
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      out += 'D';
      Word(static_cast<uint64_t>(v.count()));
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      out += 't';
      Word(static_cast<uint64_t>(v.time_since_epoch().count()));
    } else if constexpr (std::is_same_v<T, RawNode>) {
      out += 'r';
      Text(v.text());
    } else if constexpr (IsOptional<T>::value) {
      if (!v) {
        out += '0';
      } else {
        out += '1';
        Put(*v);
      }
    } else if constexpr (IsVector<T>::value) {
      out += '[';
      Word(v.size());
      for (const auto& item : v) Put(item);
    } else if constexpr (IsMap<T>::value) {
      out += '{';
      Word(v.size());
      for (const auto& [key, value] : v) {
        Text(key);
        Put(value);
      }
    } else if constexpr (Record<T>) {
      out += '(';
      // `Visit` is not const, but the encoder only reads what it is handed.
      const_cast<T&>(v).Visit(*this);
      out += ')';
    } else {
      static_assert(kAlwaysFalse<T>, "a record field of a kind the decoder does not know");
    }
  }

 private:
  void Word(uint64_t w) {
    char bytes[sizeof w];
    std::memcpy(bytes, &w, sizeof w);
    out.append(bytes, sizeof bytes);
  }
  void Text(std::string_view s) {
    Word(s.size());
    out.append(s);
  }
};

}  // namespace compare_internal

// Whether the two records hold the same document content (see the file comment).
template <typename T>
bool SameContent(const T& a, const T& b) {
  compare_internal::Encoder ea, eb;
  ea.Put(a);
  eb.Put(b);
  return ea.out == eb.out;
}

}  // namespace mv::config
