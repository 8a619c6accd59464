#include "pkg/exp/json_text.h"

#include <algorithm>
#include <array>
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
      out_ += '{';
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out_ += ',';
        first = false;
        Key(key);
        Value(value);
      }
      out_ += '}';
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
    if (o.members++ != 0) w_.out_ += ',';
    w_.Key(k);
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
// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The length of the run of plain bytes (see kPlain) at the start of `p`, eight at a time.
size_t PlainRun(const unsigned char* p, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    // A high bit set in `special` where some byte is not plain: below 0x20, a quote, a
    // backslash (the classic tests for a byte below n and for a zero byte, which never miss one)
    // or above 0x7F.
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t slash = x ^ (kOnes * '\\');
    const uint64_t special =
        ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x;
    if ((special & kHigh) != 0) break;
  }
  while (i < size && kPlain[p[i]]) ++i;
  return i;
}
}  // namespace

void JsonText::String(std::string_view s) { Quoted(s, ""); }

void JsonText::Key(std::string_view k) { Quoted(k, ":"); }

void JsonText::Quoted(std::string_view s, std::string_view after) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t size = s.size();
  size_t i = PlainRun(p, size);
  if (i == size) {
    // Nothing to escape, the common case: quotes, text and what follows in one step.
    const size_t at = out_.size();
    const size_t end = at + size + 2 + after.size();
    if (end > out_.capacity()) out_.reserve(std::max(end, 2 * out_.capacity()));
    out_.resize_and_overwrite(end, [&](char* d, size_t) {
      d[at] = '"';
      if (size != 0) std::memcpy(d + at + 1, s.data(), size);
      d[at + 1 + size] = '"';
      if (!after.empty()) std::memcpy(d + at + 2 + size, after.data(), after.size());
      return end;
    });
    return;
  }
  const size_t start = out_.size();
  out_ += '"';
  size_t plain = 0;  // the start of the bytes not yet written
  while (i < size) {
    i += PlainRun(p + i, size - i);
    if (i == size) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t n = internal::Utf8SequenceLength(s.substr(i));
      if (n == 0) {
        // Refused or replaced as the library does it, from the string's start.
        out_.resize(start);
        dumper().Dump(nlohmann::json(std::string(s)));
        out_ += after;
        return;
      }
      i += n;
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
  out_ += after;
}

void JsonText::Number(double d) {
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // A whole number below 10^15 in magnitude (the counts and sums that most of the page's numbers
  // are) is its shortest form itself, which the library writes as its digits and ".0": written so
  // without the search for the shortest digits.
  if (const double magnitude = std::fabs(d); magnitude < 1e15 && d == std::trunc(d)) {
    char buf[24];
    char* end = buf;
    if (std::signbit(d)) *end++ = '-';
    end = std::to_chars(end, buf + sizeof(buf), static_cast<int64_t>(magnitude)).ptr;
    *end++ = '.';
    *end++ = '0';
    out_.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof(buf), d);
  out_.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace mv::exp
