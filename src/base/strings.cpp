/*
 * Scans and edits UTF-8 text held in string views; TrimSpace and the empty-separator case of Split
 * step through it with DecodeRune. A decoded size is at least 1, so those forward loops end on
 * malformed input too. The trim functions return views into the caller's buffer, which must
 * outlive them, while the split, join and case functions build new strings. Case work compares
 * single bytes with ASCII ranges, so bytes of multi-byte characters pass through unchanged.
 */
#include "base/strings.h"

namespace mv::base {

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // 0x80..0xC1 gives 0: continuation bytes cannot lead, and 0xC0 and 0xC1 could only start
  // overlong forms.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the lead byte's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. C3 A9 gives 3, then 3 <<
  // 6 | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

namespace {

// Start of the rune that ends just before s[end].
size_t RuneStartBefore(std::string_view s, size_t end) {
  // Needs end > 0, or the subtraction wraps around.
  size_t i = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  // If the decoded rune does not end exactly at `end`, the last byte stands alone: for 'a' then
  // 0x80 the walk back reaches 'a', of size 1, so index 1 is returned.
  return i + DecodeRune(s, i).size == end ? i : end - 1;
}

}  // namespace

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsUnicodeSpace(r.value)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    size_t i = RuneStartBefore(s, end);
    if (!IsUnicodeSpace(DecodeRune(s, i).value)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t start = s.find_first_not_of(cutset);
  // Every byte is in the cut set, or `s` is empty: the result is an empty view at the end of `s`.
  if (start == std::string_view::npos) return s.substr(s.size());
  size_t end = s.find_last_not_of(cutset);
  return s.substr(start, end - start + 1);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty `sep` would match at `start` without moving it, so the loop below would not end. An
  // empty `s` gives no pieces here, but one below.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> SplitAndTrim(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts = Split(s, sep);
  for (auto& p : parts) p = std::string(TrimSpace(p));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace mv::base
