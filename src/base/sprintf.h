// Printf-style text formatting with the verbs and default value forms the system's texts use.
//
// `Sprintf(fmt, args...)` understands %v %+v %s %d %f %e %g %q %x %X %o %b %c %t %T %% with the
// flags "+-# 0", a width and a precision (digits or "*"). Values print as the agent's peers and
// users expect to read them:
//   - numbers: %v of a double is the shortest text that reads back as the same value, with an
//     exponent when the decimal exponent is below -4 or at least 6 ("1e+06", "2.5e-05");
//   - booleans "true"/"false"; strings, std::string_view and const char* as they are;
//   - sequences (vector, span, array, set) "[a b c]"; maps "map[k1:v1 k2:v2]" in ascending key
//     order (unordered maps are sorted first);
//   - std::nullopt, nullptr, empty optionals and null pointers "<nil>"; a filled optional prints
//     its value;
//   - std::chrono durations as "1h30m0s", "250ms", "1.5µs", "0s";
//   - system_clock time points as "2006-01-02 15:04:05.5 -0700 MST" in local time; the
//     default-constructed time point is the zero time "0001-01-01 00:00:00 +0000 UTC";
//   - any type with a member `std::string String() const` (mv::base::Error among them) prints
//     that text for %v and %s (and quoted for %q); `std::string PlusString() const`, when present,
//     serves %+v; enums print their number unless an ADL-visible `ToString(e)` exists.
// A verb that does not fit its argument prints "%!d(string=x)", a missing argument
// "%!d(MISSING)", and unused arguments are listed as "%!(EXTRA int=1, string=x)".
//
// The header only turns each argument into a small type-erased record; the formatting engine
// lives in sprintf.cpp. All functions are thread-safe (no shared state).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mv::base {

// Flags, width and precision of one verb.
struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+': sign always; for %+v, field names
  bool minus = false;  // '-': pad on the right
  bool sharp = false;  // '#': alternate form
  bool space = false;  // ' ': blank for the sign of positive numbers
  bool zero = false;   // '0': pad numbers with leading zeros
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

namespace fmt_internal {

enum class Kind : uint8_t {
  kNil,
  kBool,
  kInt,
  kUint,
  kFloat64,
  kFloat32,
  kChar,
  kString,
  kStringer,   // text from a String()/PlusString() member
  kDuration,   // nanoseconds in `i`
  kTime,       // nanoseconds since the Unix epoch in `i`; `zero_time` for the zero time
  kComposite,  // lists, maps: rendered element by element through `render`
  kPointer,    // address in `u`
};

struct Arg {
  Kind kind = Kind::kNil;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;
  bool zero_time = false;
  const void* obj = nullptr;
  // kStringer: the text for %v (plus=false) or %+v (plus=true).
  std::string (*text)(const void* obj, bool plus) = nullptr;
  // kComposite: appends the value to `out`, formatting each element with `spec`.
  void (*render)(const void* obj, const FormatSpec& spec, std::string* out) = nullptr;
  // The value's type name for %T and for bad-verb records ("int", "[]string", ...).
  std::string (*type_name)() = nullptr;

  Arg() : i(0) {}
};

// The engine: formats `fmt` with `args`, appending to `out`. With a `limit`, gives up (false)
// before `out` would pass `limit` bytes: each verb's width, the least it writes, is checked before
// the verb is written, and the size after it, so that `out` never holds more than `limit` and
// one verb's bytes (a verb's width and precision stay below a million each).
bool FormatTo(std::string* out, std::string_view fmt, std::span<const Arg> args,
              size_t limit = static_cast<size_t>(-1));
// Appends one value formatted with one verb (used for elements of lists and maps).
void AppendArg(std::string* out, const Arg& arg, const FormatSpec& spec);
// Appends "map[" / "[" forms around pre-rendered entries.
void AppendMapEntry(std::string* out, const Arg& key, const Arg& value, const FormatSpec& spec,
                    bool first);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsSysTime : std::false_type {};
template <typename D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasPlusString = requires(const T& t) {
  { t.PlusString() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept EnumWithToString = std::is_enum_v<T> && requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
    !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;
// File-system paths: ranges of paths, printed as their text rather than element by element.
template <typename T>
concept PathLike = requires(const T& p) {
  { p.native() } -> std::convertible_to<std::string_view>;
  {p.filename()};
};
// JSON documents (nlohmann::json and the like) print as their compact JSON text.
template <typename T>
concept JsonLike = requires(const T& j) {
  { j.dump() } -> std::convertible_to<std::string>;
  { j.is_object() } -> std::convertible_to<bool>;
};
template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::input_range<const T>;
// A range whose elements have its own type would recurse forever; such types are excluded.
template <typename T>
concept ListLike =
    std::ranges::input_range<const T> && !StringLike<T> && !MapLike<T> && !PathLike<T> &&
    !JsonLike<T> && !std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

template <typename T>
std::string TypeName();

template <typename T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasTypeName<U>) {
    return std::string(U::kTypeName);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "int32";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return "int" + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_integral_v<U>) {
    return "uint" + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "*errors.errorString";
  } else if constexpr (JsonLike<U>) {
    return "json";
  } else if constexpr (StringLike<U> || PathLike<U>) {
    return "string";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsSysTime<U>::value) {
    return "time.Time";
  } else if constexpr (IsOptional<U>::value) {
    return "*" + TypeNameOf<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeNameOf<std::remove_pointer_t<U>>();
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + TypeNameOf<typename U::element_type>();
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeNameOf<typename U::key_type>() + "]" +
           TypeNameOf<typename U::mapped_type>();
  } else if constexpr (ListLike<U>) {
    return "[]" + TypeNameOf<std::ranges::range_value_t<const U>>();
  } else if constexpr (std::is_enum_v<U>) {
    return "int";
  } else {
    return "struct";
  }
}

template <typename T>
std::string TypeName() {
  return TypeNameOf<T>();
}

template <typename T>
Arg MakeArg(const T& v);

template <typename T>
void RenderList(const void* obj, const FormatSpec& spec, std::string* out) {
  const T& list = *static_cast<const T*>(obj);
  using E = std::remove_cvref_t<std::ranges::range_value_t<const T>>;
  if constexpr (std::is_same_v<E, uint8_t> || std::is_same_v<E, std::byte>) {
    // Bytes print as text for %s and %q and as hex digits for %x, like a string would.
    if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
      std::string bytes;
      for (const auto& b : list) bytes.push_back(static_cast<char>(b));
      Arg a;
      a.kind = Kind::kString;
      a.s = bytes;
      AppendArg(out, a, spec);
      return;
    }
  }
  out->push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out->push_back(' ');
    first = false;
    AppendArg(out, MakeArg(e), spec);
  }
  out->push_back(']');
}

template <typename T>
void RenderMap(const void* obj, const FormatSpec& spec, std::string* out) {
  const T& map = *static_cast<const T*>(obj);
  out->append("map[");
  bool first = true;
  if constexpr (requires { typename T::key_compare; }) {
    for (const auto& [k, v] : map) {
      AppendMapEntry(out, MakeArg(k), MakeArg(v), spec, first);
      first = false;
    }
  } else {
    // Hash maps have no order of their own; print them in ascending key order like ordered ones.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
      AppendMapEntry(out, MakeArg(e->first), MakeArg(e->second), spec, first);
      first = false;
    }
  }
  out->push_back(']');
}

template <typename T>
std::string StringerText(const void* obj, bool plus) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasPlusString<T>) {
    if (plus) return std::string(v.PlusString());
  }
  if constexpr (HasString<T>) {
    return std::string(v.String());
  } else if constexpr (JsonLike<T>) {
    return std::string(v.dump());
  } else {
    return std::string(ToString(v));
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Kind::kChar;
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Kind::kFloat32;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (HasString<U> || EnumWithToString<U> || JsonLike<U>) {
    a.kind = Kind::kStringer;
    a.obj = &v;
    a.text = &StringerText<U>;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kString;
      a.s = std::string_view(v);
    }
  } else if constexpr (StringLike<U>) {
    a.kind = Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (PathLike<U>) {
    a.kind = Kind::kString;
    a.s = std::string_view(v.native());
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (IsSysTime<U>::value) {
    a.kind = Kind::kTime;
    a.zero_time = v.time_since_epoch().count() == 0;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) {
      a.kind = Kind::kNil;
    } else {
      a = MakeArg(*v);
    }
  } else if constexpr (std::is_pointer_v<U> || IsSmartPtr<U>::value) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else if constexpr (HasString<std::remove_cvref_t<decltype(*v)>>) {
      a = MakeArg(*v);
    } else {
      a.kind = Kind::kPointer;
      a.u = reinterpret_cast<uintptr_t>(&*v);
    }
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (MapLike<U>) {
    a.kind = Kind::kComposite;
    a.obj = &v;
    a.render = &RenderMap<U>;
  } else if constexpr (ListLike<U>) {
    a.kind = Kind::kComposite;
    a.obj = &v;
    a.render = &RenderList<U>;
  } else {
    static_assert(sizeof(U) == 0,
                  "type cannot be formatted: give it a `std::string String() const` member");
  }
  return a;
}

}  // namespace fmt_internal

// Formats `fmt` with `args` (see the file comment for verbs and forms). With no arguments the
// verbs are still processed: "%%" prints "%", and "%d" prints "%!d(MISSING)".
template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::FormatTo(&out, fmt, {});
  } else {
    const fmt_internal::Arg records[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::FormatTo(&out, fmt, std::span<const fmt_internal::Arg>(records));
  }
  return out;
}

// Like Sprintf, appending to `out` (reuses the caller's buffer).
template <typename... Args>
void Appendf(std::string* out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::FormatTo(out, fmt, {});
  } else {
    const fmt_internal::Arg records[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::FormatTo(out, fmt, std::span<const fmt_internal::Arg>(records));
  }
}

// The %v text of one value.
template <typename T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

// An error whose message is the formatted text. When one of the arguments is an Error, the first
// such argument becomes the cause, so that `Is` sees through the wrapping (as with "%w").
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::string text = Sprintf(fmt, args...);
  const Error* cause = nullptr;
  (
      [&] {
        if constexpr (std::is_same_v<std::remove_cvref_t<Args>, Error>) {
          if (cause == nullptr) cause = &args;
        }
      }(),
      ...);
  if (cause != nullptr) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// The default text of a point in time in the local zone:
// "2006-01-02 15:04:05.999999999 -0700 MST"; the default-constructed time point prints as the
// zero time "0001-01-01 00:00:00 +0000 UTC".
std::string FormatTime(std::chrono::system_clock::time_point t);
// The same in UTC ("... +0000 UTC").
std::string FormatTimeUTC(std::chrono::system_clock::time_point t);
// The same at a fixed offset east of UTC in seconds, as a time read with its own numeric offset
// prints: an empty `zone` names the zone by its offset ("... +0200 +0200").
std::string FormatTimeOffset(std::chrono::system_clock::time_point t, long offset_seconds,
                             std::string_view zone = {});
// The same, appended to `out`.
void AppendTimeOffset(std::string* out, std::chrono::system_clock::time_point t,
                      long offset_seconds, std::string_view zone = {});

// Go-style quoting: double quotes, backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 and non-printable runes. `ascii_only` also escapes every non-ASCII rune (%+q).
std::string Quote(std::string_view s, bool ascii_only = false);

// The shortest text that reads back as `v`, in the form of %v.
std::string FormatFloat(double v);
// A float in the form `fmt` ('e', 'E', 'f', 'g', 'G') with `prec` digits after the point (for 'g'
// significant digits); prec -1 gives the fewest digits that read back as the same value of the
// given width (`bits` 32 or 64), as Go's strconv.FormatFloat.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

}  // namespace mv::base
