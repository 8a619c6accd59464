#include "backend/client/influx/point.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace mv::influx {
namespace {

constexpr std::string_view kNotFinite = "the value is not a finite number";
constexpr std::string_view kEmptyName = "the measurement is empty";
constexpr std::string_view kCommentName = "the measurement starts with \"#\"";
constexpr std::string_view kLineBreak = "a line break in the measurement or a tag";
constexpr std::string_view kBackslashReason =
    "a backslash would escape the separator after it in the measurement or a tag";

bool Special(char c) { return c == ',' || c == ' ' || c == '='; }

// The service reads a backslash as escaping the character after it only when that character is
// one it unescapes; a run of backslashes that ends a text, or an odd run just before such a
// character, can therefore not come back as written.
bool BackslashTrouble(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    size_t j = i;
    while (j < s.size() && s[j] == '\\') ++j;
    if (j == s.size()) return true;
    if (Special(s[j]) && (j - i) % 2 == 1) return true;
    i = j;
  }
  return false;
}

bool HasLineBreak(std::string_view s) { return s.find('\n') != std::string_view::npos; }

enum : uint8_t { kPlain = 0, kEscaped = 1, kEquals = 2, kBackslash = 3, kNewline = 4 };

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  t[static_cast<unsigned char>(',')] = kEscaped;
  t[static_cast<unsigned char>(' ')] = kEscaped;
  t[static_cast<unsigned char>('=')] = kEquals;
  t[static_cast<unsigned char>('\\')] = kBackslash;
  t[static_cast<unsigned char>('\n')] = kNewline;
  return t;
}();

// Appends `s` with a backslash before each comma and blank, and before "=" unless
// `measurement`. False, with `out` partly written, when `s` has no exact form (see
// BackslashTrouble and the line break): one pass does both, since this runs per tag per point.
bool AppendText(std::string& out, std::string_view s, bool measurement) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p < end) {
    const uint8_t c = kClass[static_cast<unsigned char>(*p)];
    if (c == kPlain || (c == kEquals && measurement)) {
      ++p;
      continue;
    }
    if (c == kNewline) return false;
    if (c == kBackslash) {
      const char* q = p;
      while (q < end && *q == '\\') ++q;
      if (q == end) return false;
      const uint8_t next = kClass[static_cast<unsigned char>(*q)];
      if ((next == kEscaped || next == kEquals) && ((q - p) & 1) != 0) return false;
      p = q;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    out.push_back(*p);
    run = ++p;
  }
  out.append(run, end);
  return true;
}

bool Written(const Tag& t) { return !t.Key.empty() && !t.Value.empty(); }

bool KeyLess(const Tag& a, const Tag& b) { return a.Key < b.Key; }

// Appends the line of `p`; false, with `out` as it was, when `p` can't be written.
bool AppendLine(const Point& p, std::string& out) {
  if (!std::isfinite(p.Value) || p.Measurement.empty() || p.Measurement.front() == '#') {
    return false;
  }
  const size_t start = out.size();
  bool ok = AppendText(out, p.Measurement, true);
  auto append_tags = [&out, &ok](const auto& tags) {
    for (const Tag& t : tags) {
      if (!ok) return;
      if (!Written(t)) continue;
      out.push_back(',');
      ok = AppendText(out, t.Key, false);
      out.push_back('=');
      ok = ok && AppendText(out, t.Value, false);
    }
  };
  if (std::is_sorted(p.Tags.begin(), p.Tags.end(), KeyLess)) {
    append_tags(p.Tags);
  } else {
    std::vector<Tag> sorted = p.Tags;
    std::stable_sort(sorted.begin(), sorted.end(), KeyLess);
    append_tags(sorted);
  }
  out.push_back(' ');
  ok = ok && AppendText(out, p.FieldKey, false);
  if (!ok) {
    out.resize(start);
    return false;
  }
  out.push_back('=');
  // The shortest digits that read back as the same double; without "i" the service takes any
  // number as a float, so 1 stays a float field.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), p.Value);
  out.append(buf, r.ptr);
  out.push_back(' ');
  r = std::to_chars(buf, buf + sizeof(buf), p.Time);
  out.append(buf, r.ptr);
  out.push_back('\n');
  return true;
}

}  // namespace

std::string_view Unencodable(const Point& p) {
  if (!std::isfinite(p.Value)) return kNotFinite;
  if (p.Measurement.empty()) return kEmptyName;
  if (p.Measurement.front() == '#') return kCommentName;
  if (HasLineBreak(p.Measurement) || HasLineBreak(p.FieldKey)) return kLineBreak;
  if (BackslashTrouble(p.Measurement) || BackslashTrouble(p.FieldKey)) return kBackslashReason;
  for (const Tag& t : p.Tags) {
    if (!Written(t)) continue;
    if (HasLineBreak(t.Key) || HasLineBreak(t.Value)) return kLineBreak;
    if (BackslashTrouble(t.Key) || BackslashTrouble(t.Value)) return kBackslashReason;
  }
  return {};
}

EncodeReport AppendLines(std::span<const Point> points, std::string& out) {
  EncodeReport rep;
  for (const Point& p : points) {
    if (AppendLine(p, out)) {
      ++rep.encoded;
      continue;
    }
    if (rep.left_out++ == 0) {
      rep.first_left_out = std::string(p.Measurement);
      rep.reason = std::string(Unencodable(p));
    }
  }
  return rep;
}

}  // namespace mv::influx
