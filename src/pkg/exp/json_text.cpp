#include "pkg/exp/json_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace mv::exp {

namespace internal {
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace internal

// The library's own writer, appending to the page: values given as trees, and text that is not
// UTF-8 (its exceptions and replacements are the library's). Made once per page, not per value:
// making one takes room of its own.
class JsonText::Dumper {
 public:
  Dumper(std::string& out, BadText bad)
      : s_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
           bad == BadText::kRefuse ? nlohmann::json::error_handler_t::strict
                                   : nlohmann::json::error_handler_t::replace) {}
  void Dump(const nlohmann::json& v) { s_.dump(v, false, false, 0); }

 private:
  nlohmann::detail::serializer<nlohmann::json> s_;
};

JsonText::JsonText(std::string& out, BadText bad) : out_(out), bad_(bad) {}

JsonText::~JsonText() = default;

JsonText::Dumper& JsonText::dumper() {
  if (dumper_ == nullptr) dumper_ = std::make_unique<Dumper>(out_, bad_);
  return *dumper_;
}

void JsonText::Value(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::object: {
      char before = '{';
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        Key(before, key);
        before = ',';
        Value(value);
      }
      EndObject(before);
      return;
    }
    case Type::array: {
      out_ += '[';
      bool first = true;
      for (const auto& value : v) {
        if (!first) out_ += ',';
        first = false;
        Value(value);
      }
      out_ += ']';
      return;
    }
    case Type::string:
      String(v.get_ref<const std::string&>());
      return;
    case Type::boolean:
      Bool(v.get<bool>());
      return;
    case Type::number_float:
      Number(v.get<double>());
      return;
    case Type::number_integer:
      Integer(v.get<int64_t>());
      return;
    case Type::number_unsigned:
      Integer(v.get<uint64_t>());
      return;
    case Type::null:
      Null();
      return;
    default:  // binary and discarded values, written as the library writes them
      dumper().Dump(v);
  }
}

// Writes the events of a parse as they come, while every object's keys come in ascending order,
// once each: what the value's tree would give then. Any other order, and any error, stops it.
class JsonText::Reader final : public nlohmann::json::json_sax_t {
 public:
  explicit Reader(JsonText& w) : w_(w) {}

  bool null() override {
    return Put([&] { w_.Null(); });
  }
  bool boolean(bool b) override {
    return Put([&] { w_.Bool(b); });
  }
  bool number_integer(int64_t i) override {
    return Put([&] { w_.Integer(i); });
  }
  bool number_unsigned(uint64_t i) override {
    return Put([&] { w_.Integer(i); });
  }
  bool number_float(double d, const std::string&) override {
    return Put([&] { w_.Number(d); });
  }
  bool string(std::string& s) override {
    return Put([&] { w_.String(s); });
  }
  bool binary(nlohmann::json::binary_t&) override { return false; }  // not in JSON text
  bool start_object(size_t) override {
    Put([] {});
    w_.out_ += '{';
    open_.push_back({true, 0, {}});
    return true;
  }
  bool key(std::string& k) override {
    Open& o = open_.back();
    if (o.members != 0 && !(o.last_key < k)) return false;
    if (o.members++ != 0) {
      w_.Key(',', k);
    } else {
      w_.Key(k);
    }
    o.last_key = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    w_.out_ += '}';
    return true;
  }
  bool start_array(size_t) override {
    Put([] {});
    w_.out_ += '[';
    open_.push_back({false, 0, {}});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    w_.out_ += ']';
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  struct Open {
    bool object;
    size_t members;
    std::string last_key;
  };
  // Writes a value where it goes: after a comma in an array (an object's key writes its own).
  template <typename Write>
  bool Put(Write&& write) {
    if (!open_.empty() && !open_.back().object && open_.back().members++ != 0) w_.out_ += ',';
    write();
    return true;
  }

  JsonText& w_;
  std::vector<Open> open_;
};

void JsonText::Parsed(std::string_view text) {
  const size_t start = out_.size();
  Reader reader(*this);
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(text, &reader);
  } catch (const nlohmann::json::exception&) {
    // Written as the value's tree is below, whose dump refuses the same.
  }
  if (read) return;
  out_.resize(start);
  Value(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false));
}

template <typename Int>
void JsonText::Integer(Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), i);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {
// Plain bytes are written as they are: printable ASCII but the quote and the backslash. Bytes are
// looked at sixteen at a time, with a bit for each that is not plain, the first byte's lowest.

#if defined(__SSE2__)
[[gnu::always_inline]] inline unsigned NotPlainBits(__m128i v) {
  // Compared as signed bytes, a byte above 0x7F is below 0x20 too.
  const __m128i m = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#else
constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

// The bits of the eight bytes of `raw` (as they lie in memory), from the classic tests for a byte
// below n and for a zero byte; a test may also mark bytes after one it found, through the borrow,
// never before, so the first bit is exact, and the bits after it are not needed.
unsigned NotPlainBits(uint64_t raw) {
  const uint64_t x = std::endian::native == std::endian::little ? raw : __builtin_bswap64(raw);
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t slash = x ^ (kOnes * '\\');
  const uint64_t marks =
      (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x) &
      kHigh;
  unsigned bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<unsigned>((marks >> (8 * i + 7)) & 1) << i;
  return bits;
}
#endif

// The bits of two pieces of eight bytes, as they lie in memory: the first piece's low.
[[gnu::always_inline]] inline unsigned NotPlainBits(uint64_t first, uint64_t second) {
#if defined(__SSE2__)
  return NotPlainBits(
      _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first)));
#else
  return NotPlainBits(first) | (NotPlainBits(second) << 8);
#endif
}

// The bits of the sixteen bytes at `p`.
[[gnu::always_inline]] inline unsigned NotPlainBits16(const unsigned char* p) {
#if defined(__SSE2__)
  return NotPlainBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
  uint64_t first, second;
  std::memcpy(&first, p, 8);
  std::memcpy(&second, p + 8, 8);
  return NotPlainBits(first, second);
#endif
}

size_t FirstBit(unsigned bits) { return static_cast<size_t>(std::countr_zero(bits)); }

// The length of the run of plain bytes at the start of `p`, and with `kCopy` the `size` bytes
// copied to `d` on the way (those after the run too, when it ends before `size`). Sixteen bytes
// at a time; the bytes after the last whole sixteen, and a text shorter than that, as pieces that
// overlap instead of one by one: most keys and texts of a page are short.
template <bool kCopy>
[[gnu::always_inline]] inline size_t Scan(char* d, const unsigned char* p, size_t size) {
  const auto piece = [&]<typename T>(T, size_t at) {
    T raw;
    std::memcpy(&raw, p + at, sizeof(T));
    if constexpr (kCopy) std::memcpy(d + at, &raw, sizeof(T));
    return raw;
  };
  if (size >= 16) {
    for (size_t i = 0;; i += 16) {
      if (i + 16 > size) i = size - 16;  // the last sixteen, whose start was found plain
      if constexpr (kCopy) std::memcpy(d + i, p + i, 16);
      if (const unsigned bits = NotPlainBits16(p + i); bits != 0) return i + FirstBit(bits);
      if (i + 16 == size) return size;
    }
  }
  // Two pieces of eight, of four, or the bytes one by one: the first piece's bits are the low
  // half of those of the first eight, the last piece's (which ends the text) the high half.
  unsigned bits;
  size_t half;
  if (size >= 8) {
    bits = NotPlainBits(piece(uint64_t{}, 0), piece(uint64_t{}, size - 8));
    half = 8;
  } else if (size >= 4) {
    const uint64_t first = piece(uint32_t{}, 0), last = piece(uint32_t{}, size - 4);
    const uint64_t x =
        std::endian::native == std::endian::little ? first | (last << 32) : (first << 32) | last;
    bits = NotPlainBits(x, 0) & 0xFF;
    half = 4;
  } else {
    if (size == 0) return 0;
    // Zeros after the bytes mark them (a zero byte is below 0x20): the run ends there at most.
    unsigned char bytes[8] = {};
    for (size_t at : {size_t{0}, size / 2, size - 1}) {
      bytes[at] = p[at];
      if constexpr (kCopy) d[at] = static_cast<char>(p[at]);
    }
    uint64_t x;
    std::memcpy(&x, bytes, 8);
    return std::min(size, FirstBit(NotPlainBits(x, 0)));
  }
  if (bits == 0) return size;
  const unsigned low = bits & ((1u << half) - 1);
  return low != 0 ? FirstBit(low) : size - half + FirstBit(bits >> half);
}

size_t PlainRun(const unsigned char* p, size_t size) { return Scan<false>(nullptr, p, size); }

// Makes room for `n` more bytes in `out`: at least double what it had, when it must grow.
[[gnu::always_inline]] inline void Room(std::string& out, size_t n) {
  const size_t end = out.size() + n;
  if (end > out.capacity()) out.reserve(std::max(end, 2 * out.capacity()));
}
}  // namespace

void JsonText::Raw(std::string_view text) {
  const size_t at = out_.size();
  Room(out_, text.size());
  out_.resize_and_overwrite(at + text.size(), [&](char* d, size_t n) {
    // Literals and punctuation, mostly: a few bytes, copied without a call.
    const size_t size = text.size();
    if (size >= 4 && size <= 8) {
      std::memcpy(d + at, text.data(), 4);
      std::memcpy(d + at + size - 4, text.data() + size - 4, 4);
    } else if (size < 4) {
      for (size_t i = 0; i < size; ++i) d[at + i] = text[i];
    } else {
      std::memcpy(d + at, text.data(), size);
    }
    return n;
  });
}

void JsonText::Bool(bool b) {
  using namespace std::string_view_literals;
  Raw(b ? "true"sv : "false"sv);
}

void JsonText::Null() { Raw("null"); }

void JsonText::EndObject(char before) {
  using namespace std::string_view_literals;
  Raw(before == '{' ? "{}"sv : "}"sv);
}

void JsonText::Quoted(char before, std::string_view s, char after) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  // Nothing to escape, the common case: punctuation, quotes and text in one step, the text
  // copied as it is read.
  const size_t at = out_.size();
  const size_t n = (before != kNothing) + size + 2 + (after != kNothing);
  Room(out_, n);
  size_t plain = 0;
  out_.resize_and_overwrite(at + n, [&](char* d, size_t end) {
    d += at;
    if (before != kNothing) *d++ = before;
    *d++ = '"';
    plain = Scan<true>(d, p, size);
    if (plain != size) return at;
    d += size;
    *d++ = '"';
    if (after != kNothing) *d = after;
    return end;
  });
  if (plain != size) Escaped(before, s, plain, after);
}

void JsonText::Escaped(char before, std::string_view s, size_t i, char after) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  if (before != kNothing) out_ += before;
  const size_t start = out_.size();
  out_ += '"';
  size_t plain = 0;  // the start of the bytes not yet written
  while (i < size) {
    i += PlainRun(p + i, size - i);
    if (i == size) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = internal::Utf8SequenceLength(s.substr(i));
      if (len == 0) {
        // Refused or replaced as the library does it, from the string's start.
        out_.resize(start);
        dumper().Dump(nlohmann::json(std::string(s)));
        if (after != kNothing) out_ += after;
        return;
      }
      i += len;
      continue;
    }
    out_.append(s.data() + plain, i - plain);
    plain = ++i;
    out_ += '\\';
    switch (c) {
      case '"':
      case '\\':
        out_ += static_cast<char>(c);
        break;
      case '\b':
        out_ += 'b';
        break;
      case '\t':
        out_ += 't';
        break;
      case '\n':
        out_ += 'n';
        break;
      case '\f':
        out_ += 'f';
        break;
      case '\r':
        out_ += 'r';
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += "u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      }
    }
  }
  out_.append(s.data() + plain, size - plain);
  out_ += '"';
  if (after != kNothing) out_ += after;
}

void JsonText::Number(double d) {
  if (!std::isfinite(d)) {
    Null();
    return;
  }
  // Written in place: the page's numbers are many (every histogram's figures).
  const size_t at = out_.size();
  // A whole number below 10^15 in magnitude (the counts and sums that most of the page's numbers
  // are) is its shortest form itself, which the library writes as its digits and ".0": written so
  // without the search for the shortest digits.
  if (const double magnitude = std::fabs(d); magnitude < 1e15 && d == std::trunc(d)) {
    constexpr size_t kMost = 24;  // a sign, fifteen digits and ".0"
    Room(out_, kMost);
    out_.resize_and_overwrite(at + kMost, [&](char* text, size_t) {
      char* p = text + at;
      if (std::signbit(d)) *p++ = '-';
      p = std::to_chars(p, text + at + kMost, static_cast<int64_t>(magnitude)).ptr;
      *p++ = '.';
      *p++ = '0';
      return static_cast<size_t>(p - text);
    });
    return;
  }
  constexpr size_t kMost = 64;
  Room(out_, kMost);
  out_.resize_and_overwrite(at + kMost, [&](char* text, size_t) {
    return static_cast<size_t>(nlohmann::detail::to_chars(text + at, text + at + kMost, d) - text);
  });
}

}  // namespace mv::exp
