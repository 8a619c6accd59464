#include "pkg/exp/prom_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pkg/exp/json_text.h"

namespace mv::exp {
namespace {

// Which bytes a name keeps: letters, digits and "_", and ":" in metric names only. A leading digit
// is kept behind a "_" put in front.
struct NameBytes {
  std::array<bool, 256> metric{};
  std::array<bool, 256> label{};
  constexpr NameBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      label[c] = word;
      metric[c] = word || c == ':';
    }
  }
};
constexpr NameBytes kNameBytes;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every byte outside the format's name alphabet becomes "_", and a leading digit (or an empty
// name) gets a "_" in front: replacing only ".", "/" and "-" would let blanks, quotes or braces
// through and break the whole scrape.
void AppendName(std::string& out, std::string_view name, bool label) {
  const std::array<bool, 256>& keep = label ? kNameBytes.label : kNameBytes.metric;
  const bool prefix = name.empty() || IsDigit(name[0]);
  const size_t at = out.size();
  const size_t size = at + prefix + name.size();
  // The size is returned as computed here: this library passes the operation the room it made,
  // which may be more than asked.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p += at;
    if (prefix) *p++ = '_';
    for (const char c : name) *p++ = keep[static_cast<unsigned char>(c)] ? c : '_';
    return size;
  });
}

// A label key that is written as it is given: a valid name that does not begin with "__".
bool IsPlainLabel(std::string_view key) {
  if (key.empty() || IsDigit(key[0])) return false;
  if (key.size() > 1 && key[0] == '_' && key[1] == '_') return false;
  for (const char c : key) {
    if (!kNameBytes.label[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The bytes a label value cannot hold as they are: the escaped ones, and every byte of a UTF-8
// sequence (which is checked).
struct EscapedBytes {
  std::array<bool, 256> any{};
  constexpr EscapedBytes() {
    for (int c = 0x80; c < 256; ++c) any[c] = true;
    any['\\'] = any['"'] = any['\n'] = true;
  }
};
constexpr EscapedBytes kEscapedBytes;

// Where the first byte of `v` from `from` on that is not written as it is lies; the size when
// there is none. Eight bytes at a time while none of them is one.
size_t FirstEscaped(std::string_view v, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // Non-zero when a byte of `w` is `c` (`w` without high bits).
  const auto holds = [](uint64_t w, unsigned char c) {
    const uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHigh;
  };
  for (; from + 8 <= v.size(); from += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + from, 8);
    if ((w & kHigh) != 0 || holds(w, '\\') != 0 || holds(w, '"') != 0 || holds(w, '\n') != 0) break;
  }
  while (from < v.size() && !kEscapedBytes.any[static_cast<unsigned char>(v[from])]) ++from;
  return from;
}

// Label values must be UTF-8: a byte that is not part of a valid sequence (file names and log
// fields may hold any bytes) is written as U+FFFD instead of making the whole scrape invalid.
// `i` is the first byte to escape.
void AppendLabelValue(std::string& out, std::string_view v, size_t i) {
  out.append(v.data(), i);
  while (i < v.size()) {
    const char c = v[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = internal::Utf8SequenceLength(v.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(v.data() + i, n);
        i += n;
      }
    } else {
      out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
      ++i;
    }
    // The run of bytes written as they are, in one append.
    const size_t end = FirstEscaped(v, i);
    out.append(v.data() + i, end - i);
    i = end;
  }
}

// Writes "%f" of the value at `p` and returns its end: a whole number below 2^63 is its digits
// and six zeros (the sign of -0 included), which "%f" writes exactly; any other finite value goes
// to `to_chars`, which writes what printf writes in the "C" locale. `end` leaves room for 317
// bytes, the longest "%f" of a double.
char* WriteValue(char* p, char* end, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(p, v > 0 ? "+Inf" : "-Inf", 4);
    return p + 4;
  }
  const double magnitude = std::fabs(v);
  if (magnitude < 0x1p63 && std::trunc(magnitude) == magnitude) {
    if (std::signbit(v)) *p++ = '-';
    p = std::to_chars(p, end, static_cast<uint64_t>(magnitude)).ptr;
    std::memcpy(p, ".000000", 7);
    return p + 7;
  }
  return std::to_chars(p, end, v, std::chars_format::fixed, 6).ptr;
}

}  // namespace

void PromText::Begin(std::string_view name) {
  AppendName(out_, name, false);
  out_ += '{';
  labels_at_ = out_.size();
  names_.clear();
  changed_ = false;
}

void PromText::Label(std::string_view key, std::string_view value) {
  std::string_view name = key;
  const bool plain = IsPlainLabel(key);
  if (!plain) {
    key_.clear();
    AppendName(key_, key, true);
    // Label names that begin with "__" are the format's own ("__name__" is refused outright,
    // others are dropped by scrapers): the user's label keeps a single "_".
    size_t underscores = 0;
    while (underscores < key_.size() && key_[underscores] == '_') ++underscores;
    if (underscores > 1) key_.erase(0, underscores - 1);
    name = key_;
  }
  // Two keys may become one name ("a.b" and "a_b"): the first in key order is kept. Keys are
  // given once each, so a plain key can only meet the name of one that was changed.
  if (!plain || changed_) {
    for (const auto& [at, size] : names_) {
      if (std::string_view(out_).substr(at, size) == name) return;
    }
  }
  changed_ = changed_ || !plain;
  const bool comma = !names_.empty();
  const size_t at = out_.size();
  names_.emplace_back(at + comma, name.size());
  const size_t escaped = FirstEscaped(value, 0);
  const bool whole = escaped == value.size();
  // `name="`, and the value and its closing quote when it needs no escape, in one growth; the
  // size is returned as computed here (see AppendName).
  const size_t size = at + comma + name.size() + 2 + (whole ? value.size() + 1 : 0);
  out_.resize_and_overwrite(size, [&](char* p, size_t) {
    p += at;
    if (comma) *p++ = ',';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '=';
    *p++ = '"';
    if (whole) {
      if (!value.empty()) std::memcpy(p, value.data(), value.size());
      p[value.size()] = '"';
    }
    return size;
  });
  if (whole) return;
  AppendLabelValue(out_, value, escaped);
  out_ += '"';
}

void PromText::RepeatLabels() {
  // From the string itself: the library copies the text before it lets the old room go.
  out_.append(out_, last_labels_.first, last_labels_.second);
}

void PromText::End(double value, int64_t timestamp_ms) {
  last_labels_ = {labels_at_, out_.size() - labels_at_};
  char buf[384];  // "} ", a value, a timestamp and the line feed
  char* const end = buf + sizeof(buf);
  buf[0] = '}';
  buf[1] = ' ';
  char* p = WriteValue(buf + 2, end, value);
  if (timestamp_ms != 0) {
    *p++ = ' ';
    p = std::to_chars(p, end, timestamp_ms).ptr;
  }
  *p++ = '\n';
  out_.append(buf, static_cast<size_t>(p - buf));
}

void PromText::Line(const PromMetric& m) {
  Begin(m.Name);
  for (const auto& [key, value] : m.Labels) Label(key, value);
  End(m.Value, m.Timestamp);
}

std::string SanitizeName(std::string_view name, bool label) {
  std::string out;
  AppendName(out, name, label);
  return out;
}

std::string PromLine(const PromMetric& m) {
  std::string line;
  PromText(line).Line(m);
  return line;
}

}  // namespace mv::exp
