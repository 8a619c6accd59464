/*
 * Implements the functions a template can call by name: comparing, measuring, indexing, slicing,
 * and building or escaping text. Arguments arrive as a span of values, and wrong counts or kinds
 * come back as a failed `Result`. Text builders also take a byte limit and return an empty
 * optional when they would pass it, which keeps a limit apart from an error. `TextBuiltins` lists
 * these in their limited form, and `Builtins` wraps them without a limit beside the rest. Both
 * tables are built once, on first use.
 */
#include <utility>

#include "base/query_escape.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/tmpl/template_internal.h"

namespace mv::base::tmpl_internal {

namespace {

bool IsNumber(const TemplateValue& v) {
  return v.kind() == TemplateValue::Kind::kInt || v.kind() == TemplateValue::Kind::kFloat;
}
// Expects a value that `IsNumber` accepts. Integers beyond 2^53 in size may be rounded by the
// conversion.
double NumberOf(const TemplateValue& v) {
  return v.kind() == TemplateValue::Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
}

// The text of "print" and "println"; nullopt as soon as it would pass `limit` bytes.
std::optional<std::string> Sprint(std::span<const TemplateValue> args, bool line, size_t limit) {
  std::string out;
  const auto add = [&](std::string_view text) {
    // `out` never exceeds `limit`, so the subtraction cannot wrap, even when `limit` is the
    // largest `size_t`.
    if (text.size() > limit - out.size()) return false;
    out += text;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == TemplateValue::Kind::kString;
    bool prev_string = i > 0 && args[i - 1].kind() == TemplateValue::Kind::kString;
    // "println" puts a space between all operands, "print" only where neither neighbour is a
    // string: `print 1 2 "a" 3` gives `1 2a3`.
    if (i > 0 && (line || (!is_string && !prev_string)) && !add(" ")) return std::nullopt;
    const bool added = args[i].IsNil() ? add("<nil>")
                       : is_string     ? add(args[i].AsString())
                                       : add(args[i].String());
    if (!added) return std::nullopt;
  }
  if (line && !add("\n")) return std::nullopt;
  return out;
}

// Callback with which the formatter renders a value it has no kind of its own for. `obj` must
// point to a `TemplateValue`, as set up in `Printf`.
std::string ValueText(const void* obj, bool) {
  const auto* v = static_cast<const TemplateValue*>(obj);
  return v->IsNil() ? "<nil>" : v->String();
}

// The text of "printf"; nullopt when it would pass `limit` bytes, found before the verb that
// would pass it is written.
Result<std::optional<std::string>> Printf(std::span<const TemplateValue> args, size_t limit) {
  using fmt_internal::Arg;
  using fmt_internal::Kind;
  // Rejecting an empty span here also keeps `args.size() - 1` below from wrapping.
  if (args.empty() || args[0].kind() != TemplateValue::Kind::kString) {
    return Fail(Sprintf("wrong type for value; expected string; got %s",
                        args.empty() ? std::string("<nil>") : args[0].TypeName()));
  }
  std::vector<Arg> records;
  records.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    const TemplateValue& v = args[i];
    Arg a;
    switch (v.kind()) {
      case TemplateValue::Kind::kNil:
        a.kind = Kind::kNil;
        a.type_name = [] { return std::string("<nil>"); };
        break;
      case TemplateValue::Kind::kBool:
        a.kind = Kind::kBool;
        a.b = v.AsBool();
        a.type_name = [] { return std::string("bool"); };
        break;
      case TemplateValue::Kind::kInt:
        a.kind = Kind::kInt;
        a.i = v.AsInt();
        a.type_name = [] { return std::string("int"); };
        break;
      case TemplateValue::Kind::kFloat:
        a.kind = Kind::kFloat64;
        a.f = v.AsFloat();
        a.type_name = [] { return std::string("float64"); };
        break;
      case TemplateValue::Kind::kString:
        a.kind = Kind::kString;
        a.s = v.AsString();
        a.type_name = [] { return std::string("string"); };
        break;
      // Lists, maps, records and functions are passed by address and rendered through `ValueText`.
      // The pointer leads into `args`, which outlives the formatting call.
      default:
        a.kind = Kind::kStringer;
        a.obj = &v;
        a.text = &ValueText;
        if (v.kind() == TemplateValue::Kind::kList) {
          a.type_name = [] { return std::string("[]interface {}"); };
        } else if (v.kind() == TemplateValue::Kind::kFunc) {
          a.type_name = [] { return std::string("func"); };
        } else {
          a.type_name = [] { return std::string("map[string]interface {}"); };
        }
        break;
    }
    records.push_back(a);
  }
  std::string out;
  // False means the limit was hit. It is reported as a success holding an empty optional, so that
  // the executor can raise its own limit error.
  if (!fmt_internal::FormatTo(&out, args[0].AsString(), records, limit)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

// -1, 0 or 1; an error when the two cannot be ordered.
Result<int> Compare(const TemplateValue& a, const TemplateValue& b, bool ordered) {
  using K = TemplateValue::Kind;
  if (IsNumber(a) && IsNumber(b)) {
    // Two integers are compared as integers, since large neighbours could become equal as doubles.
    // An integer beside a float is converted, so 1 and 1.0 are equal.
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() > b.AsInt() ? 1 : 0);
    }
    double x = NumberOf(a), y = NumberOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Apart from the mix of integer and float, different kinds are an error and not merely unequal;
  // comparing a string with nil fails too.
  if (a.kind() != b.kind()) return Fail("incompatible types for comparison");
  switch (a.kind()) {
    case K::kString:
      return a.AsString() < b.AsString() ? -1 : (a.AsString() > b.AsString() ? 1 : 0);
    case K::kBool:
      if (ordered) return Fail("invalid type for comparison");
      return a.AsBool() == b.AsBool() ? 0 : 1;
    case K::kNil:
      if (ordered) return Fail("invalid type for comparison");
      return 0;
    default:
      return Fail("invalid type for comparison");
  }
}

Result<TemplateValue> Length(std::span<const TemplateValue> args) {
  if (args.size() != 1)
    return Fail(Sprintf("wrong number of args for len: want 1 got %d", args.size()));
  const auto& v = args[0];
  switch (v.kind()) {
    case TemplateValue::Kind::kString:
      // Counts bytes, not characters: a text holding just "é" in UTF-8 has length 2.
      return TemplateValue(static_cast<int64_t>(v.AsString().size()));
    case TemplateValue::Kind::kList:
      return TemplateValue(static_cast<int64_t>(v.AsList().size()));
    case TemplateValue::Kind::kMap:
      return TemplateValue(static_cast<int64_t>(v.AsMap().size()));
    default:
      return Fail(Sprintf("len of type %s", v.TypeName()));
  }
}

// The position `key` names in a list or text of `len` elements, from 0 to `len` itself.
Result<int64_t> IndexArg(const TemplateValue& key, int64_t len) {
  if (key.kind() != TemplateValue::Kind::kInt) {
    return Fail(Sprintf("cannot index slice/array with type %s", key.TypeName()));
  }
  if (key.AsInt() < 0 || key.AsInt() > len) {
    return Fail(Sprintf("index out of range: %d", key.AsInt()));
  }
  return key.AsInt();
}

// slice x, slice x i, slice x i j and (lists only) slice x i j k, as x[i:j:k] reads: bytes of a
// text, elements of a list. A list's capacity is its length, so k only bounds j.
Result<TemplateValue> Slice(std::span<const TemplateValue> args) {
  if (args.empty()) return Fail("wrong number of args for slice: want at least 1 got 0");
  const TemplateValue& item = args[0];
  const auto indexes = args.subspan(1);
  if (item.IsNil()) return Fail("slice of untyped nil");
  if (indexes.size() > 3) return Fail(Sprintf("too many slice indexes: %d", indexes.size()));
  int64_t len = 0;
  if (item.kind() == TemplateValue::Kind::kString) {
    if (indexes.size() == 3) return Fail("cannot 3-index slice a string");
    len = static_cast<int64_t>(item.AsString().size());
  } else if (item.kind() == TemplateValue::Kind::kList) {
    len = static_cast<int64_t>(item.AsList().size());
  } else {
    return Fail(Sprintf("can't slice item of type %s", item.TypeName()));
  }
  // Indexes not given keep these defaults. For a list of 5, one index of 3 leaves {3, 5, 5}, the
  // last two elements.
  int64_t idx[3] = {0, len, len};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = IndexArg(indexes[i], len);
    if (!x) return Fail(x.error());
    idx[i] = *x;
  }
  // Compares neighbouring bounds: one pair for up to two indexes, two pairs for three. Equal
  // bounds pass and give an empty slice. Without this check `to - from` could wrap.
  for (size_t i = 0; i + 1 < std::max<size_t>(indexes.size(), 2); ++i) {
    if (idx[i] > idx[i + 1])
      return Fail(Sprintf("invalid slice index: %d > %d", idx[i], idx[i + 1]));
  }
  const auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (item.kind() == TemplateValue::Kind::kString) {
    // Cuts at byte positions, so it can split a character of several bytes.
    return TemplateValue(item.AsString().substr(from, to - from));
  }
  const auto& list = item.AsList();
  return TemplateValue(TemplateValue::List(list.begin() + from, list.begin() + to));
}

// Printable as %q sees it, so that "js" and "%q" agree on which runes stay as they are.
bool IsPrintRune(std::string_view encoded) {
  return Sprintf("%q", encoded).size() == encoded.size() + 2;
}

// Escapes text for use inside a JavaScript string. `Out` is a string or a `SizeCounter`, so one
// body both writes and measures and the two cannot disagree.
template <typename Out>
void JsEscapeTo(std::string_view text, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unicode = [](Out* out, uint32_t unit) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(unit >> shift) & 0xF];
  };
  // The header has no increment; the ASCII branch moves on by one byte and the other by the size
  // of the decoded rune.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        // These could open or close markup, or start an entity, when the string sits in an HTML
        // page, so they are written as code units.
        case '<':
        case '>':
        case '&':
        case '=':
          unicode(&out, c);
          break;
        default:
          if (c < ' ') {
            unicode(&out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const Rune r = DecodeRune(text, i);
    const std::string_view encoded = text.substr(i, r.size);
    i += r.size;
    // Bytes that are not UTF-8 pass as they are, as does every printable rune.
    if (r.value == 0xFFFD || IsPrintRune(encoded)) {
      out += encoded;
    } else if (r.value < 0x10000) {
      unicode(&out, r.value);
    } else {
      // A JavaScript string holds UTF-16, so a rune past the first plane is a surrogate pair.
      unicode(&out, 0xD800 + ((r.value - 0x10000) >> 10));
      // The low ten bits form the second half. For 0xE0001 the offset is 0xD0001, which gives
      // 0xDB40 and then 0xDC01.
      unicode(&out, 0xDC00 + ((r.value - 0x10000) & 0x3FF));
    }
  }
}

// Joins the arguments as "print" does and escapes the result. `kEscape` and `kCount` must be the
// same escaping for the two output types, or the measured size would not match the text.
template <void (*kEscape)(std::string_view, std::string&),
          void (*kCount)(std::string_view, SizeCounter&)>
Result<std::optional<std::string>> EscapedPrint(std::span<const TemplateValue> args, size_t limit) {
  // The limit applies to the plain text first, so an oversized input stops before any escaping is
  // done.
  auto text = Sprint(args, false, limit);
  if (!text) return text;
  return EscapedWithin(*text, limit, [](std::string_view t, auto& out) {
    // Chosen at compile time, because each of the two functions accepts just one of the output
    // types.
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, SizeCounter>) {
      kCount(t, out);
    } else {
      kEscape(t, out);
    }
  });
}

// These two give `HtmlEscapeTo` the plain two-argument signature that the template parameters of
// `EscapedPrint` require.
void HtmlEscapeString(std::string_view t, std::string& out) { HtmlEscapeTo(t, out); }
void HtmlEscapeCount(std::string_view t, SizeCounter& out) { HtmlEscapeTo(t, out); }

// Applies the keys one after another: `index x 1 "k"` takes element 1 of x and looks up "k" in it.
// With no keys, x itself is returned.
Result<TemplateValue> Index(std::span<const TemplateValue> args) {
  if (args.empty()) return Fail("wrong number of args for index: want at least 1 got 0");
  TemplateValue cur = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const auto& key = args[i];
    if (cur.kind() == TemplateValue::Kind::kList || cur.kind() == TemplateValue::Kind::kString) {
      int64_t n = cur.kind() == TemplateValue::Kind::kList
                      ? static_cast<int64_t>(cur.AsList().size())
                      : static_cast<int64_t>(cur.AsString().size());
      auto at = IndexArg(key, n);
      if (!at) return Fail(at.error());
      // `IndexArg` allows the position just past the end, where there is no element to read.
      if (*at == n) return Fail(Sprintf("index out of range: %d", *at));
      if (cur.kind() == TemplateValue::Kind::kList) {
        // The element lives inside `cur`, so it is copied out before `cur` is replaced.
        TemplateValue next = cur.AsList()[static_cast<size_t>(key.AsInt())];
        cur = std::move(next);
      } else {
        // Indexing a text gives the byte as an integer, not a one-letter string: `index "abc" 1`
        // is 98. The cast through `unsigned char` keeps bytes above 127 positive.
        cur = TemplateValue(
            static_cast<int64_t>(static_cast<unsigned char>(cur.AsString()[key.AsInt()])));
      }
    } else if (cur.kind() == TemplateValue::Kind::kMap) {
      if (key.kind() != TemplateValue::Kind::kString) {
        return Fail(Sprintf("value has type %s; should be string", key.TypeName()));
      }
      auto it = cur.AsMap().find(key.AsString());
      // A missing key gives nil and no error; a further key applied to that nil then fails.
      TemplateValue next = it == cur.AsMap().end() ? TemplateValue() : it->second;
      cur = std::move(next);
    } else if (cur.IsNil()) {
      return Fail("index of untyped nil");
    } else {
      return Fail(Sprintf("can't index item of type %s", cur.TypeName()));
    }
  }
  return cur;
}

}  // namespace

// The executor looks here first for built-ins, to pass its limit. The entries stay in place for
// the life of the program, so it may hold pointers to them.
const std::map<std::string_view, TextBuiltin>& TextBuiltins() {
  static const std::map<std::string_view, TextBuiltin> kFuncs = {
      {"print",
       [](std::span<const TemplateValue> a, size_t limit) -> Result<std::optional<std::string>> {
         return Sprint(a, false, limit);
       }},
      {"println",
       [](std::span<const TemplateValue> a, size_t limit) -> Result<std::optional<std::string>> {
         return Sprint(a, true, limit);
       }},
      {"printf", Printf},
      {"html", EscapedPrint<HtmlEscapeString, HtmlEscapeCount>},
      {"urlquery", EscapedPrint<QueryEscapeTo<std::string>, QueryEscapeTo<SizeCounter>>},
      {"js", EscapedPrint<JsEscapeTo<std::string>, JsEscapeTo<SizeCounter>>},
  };
  return kFuncs;
}

// Has no "and", "or" or "call": the executor runs those itself, since they need the operands
// unevaluated or by source.
const TemplateFuncMap& Builtins() {
  static const TemplateFuncMap kFuncs = [] {
    TemplateFuncMap m;
    m["not"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
      if (a.size() != 1)
        return Fail(Sprintf("wrong number of args for not: want 1 got %d", a.size()));
      return TemplateValue(!a[0].Truth());
    };
    m["len"] = Length;
    m["index"] = Index;
    // The functions that build text, unbounded; the executor calls them with its bounds.
    for (const auto& [name, fn] : TextBuiltins()) {
      m[std::string(name)] = [fn = fn](std::span<const TemplateValue> a) -> Result<TemplateValue> {
        auto s = fn(a, static_cast<size_t>(-1));
        if (!s) return Fail(s.error());
        // The inner dereference needs a text to be present, and relies on the largest `size_t` as
        // a limit never being reached.
        return TemplateValue(std::move(**s));
      };
    }
    m["slice"] = Slice;
    // Makes a two-argument comparison out of a test on the -1, 0 or 1 from `Compare`. The name is
    // captured by value because the returned function outlives this call.
    auto cmp = [](std::string name, auto pred, bool ordered) {
      return [name, pred, ordered](std::span<const TemplateValue> a) -> Result<TemplateValue> {
        if (a.size() != 2) {
          return Fail(Sprintf("wrong number of args for %s: want 2 got %d", name, a.size()));
        }
        auto c = Compare(a[0], a[1], ordered);
        if (!c) return Fail(c.error());
        return TemplateValue(static_cast<bool>(pred(*c)));
      };
    };
    // Unordered, so booleans and nil are accepted here, while the four ordering functions below
    // refuse them.
    m["ne"] = cmp(
        "ne", [](int c) { return c != 0; }, false);
    m["lt"] = cmp(
        "lt", [](int c) { return c < 0; }, true);
    m["le"] = cmp(
        "le", [](int c) { return c <= 0; }, true);
    m["gt"] = cmp(
        "gt", [](int c) { return c > 0; }, true);
    m["ge"] = cmp(
        "ge", [](int c) { return c >= 0; }, true);
    // True when the first argument equals any of the others. It stops at the first match, so `eq 1
    // 1 "a"` is true, but `eq 1 "a" 1` fails on the string before reaching the match.
    m["eq"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
      if (a.size() < 2) return Fail("missing argument for comparison");
      for (size_t i = 1; i < a.size(); ++i) {
        auto c = Compare(a[0], a[i], false);
        if (!c) return Fail(c.error());
        if (*c == 0) return TemplateValue(true);
      }
      return TemplateValue(false);
    };
    return m;
  }();
  return kFuncs;
}

}  // namespace mv::base::tmpl_internal
