// The scanner variant of the masking. Each stage is one left-to-right pass
// over the bytes that, at every position, takes the longest token of its
// language starting there, or passes over one byte. Work per byte is bounded:
// the facts a position needs (end of the current run, digits left in it, last
// "exe" of a name run, the next '?' or '*', whether an SQL tail exists) are
// computed once per run or per line and reused, so no input is quadratic.
#include <cstdint>

#include "base/strings.h"
#include "internal/cluster/preprocess.h"

namespace mv::cluster {
namespace {

// The six white-space bytes of the scanners (the vertical tab among them).
constexpr bool IsWs(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct ByteClasses {
  // Bytes that may occur in a digit-run token: all but white space and }{)(><;/
  bool digit_run[256];
  // Bytes of an executable name: letters, digits, '_', '.', '-'.
  bool exe_name[256];
  bool special[256];
  bool hex[256];
  constexpr ByteClasses() : digit_run(), exe_name(), special(), hex() {
    for (int c = 0; c < 256; ++c) {
      digit_run[c] = !IsWs(static_cast<unsigned char>(c));
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      exe_name[c] = alnum || c == '_' || c == '.' || c == '-';
      hex[c] = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9');
    }
    for (char c : std::string_view("}{)(><;/")) digit_run[static_cast<unsigned char>(c)] = false;
    for (char c : std::string_view("}{><)(\"'|,;.:[]-"))
      special[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteClasses kClasses;

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Length of the signed decimal number at p (sign, digits, optional fraction,
// or a fraction alone), 0 if none starts there.
size_t NumberLen(std::string_view s, size_t p) {
  size_t n = s.size();
  size_t i = p;
  if (s[i] == '.') {
    size_t j = i + 1;
    while (j < n && IsDigit(s[j])) ++j;
    return j > i + 1 ? j - p : 0;
  }
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t j = i;
  while (j < n && IsDigit(s[j])) ++j;
  if (j == i) return 0;
  if (j + 1 < n && s[j] == '.' && IsDigit(s[j + 1])) {
    j += 2;
    while (j < n && IsDigit(s[j])) ++j;
  }
  return j - p;
}

bool IsUuidAt(std::string_view s, size_t p) {
  if (s.size() - p < 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    unsigned char c = s[p + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !kClasses.hex[c]) return false;
  }
  return true;
}

bool WordAt(std::string_view s, size_t p, std::string_view w) {
  return p + w.size() <= s.size() && s.compare(p, w.size(), w) == 0;
}

// The largest position f of a "from" that can close an SQL statement: white
// space before and after it, and a "where" with white space before it that
// starts at f + 6 or later. -1 when there is none.
int64_t LastUsableFrom(std::string_view s) {
  int64_t last_where = -1;
  for (size_t w = s.rfind("where"); w != std::string_view::npos; w = s.rfind("where", w - 1)) {
    if (w >= 1 && IsWs(s[w - 1])) {
      last_where = static_cast<int64_t>(w);
      break;
    }
    if (w == 0) break;
  }
  if (last_where < 0) return -1;
  int64_t best = -1;
  for (size_t f = s.find("from"); f != std::string_view::npos; f = s.find("from", f + 1)) {
    if (static_cast<int64_t>(f) + 6 > last_where) break;
    if (f >= 1 && IsWs(s[f - 1]) && f + 4 < s.size() && IsWs(s[f + 4])) {
      best = static_cast<int64_t>(f);
    }
  }
  return best;
}

}  // namespace

namespace detail {

std::string_view ValidUTF8(std::string_view text, std::string& scratch) {
  size_t i = 0;
  const size_t n = text.size();
  // Most lines are ASCII or valid UTF-8: nothing is copied for them.
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    base::Rune r = base::DecodeRune(text, i);
    if (r.value == 0xFFFD && r.size == 1) break;
    i += r.size - 1;
  }
  if (i == n) return text;
  scratch.assign(text.substr(0, i));
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      scratch.push_back(text[i++]);
      continue;
    }
    base::Rune r = base::DecodeRune(text, i);
    if (r.value == 0xFFFD && r.size == 1) {
      scratch.append("\xEF\xBF\xBD");
    } else {
      scratch.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return scratch;
}

std::string ReplaceDockerJSONLogChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t b = text.find('\\', i);
    if (b == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, b - i));
    if (b + 1 < n && text[b + 1] == 'n') {
      out.push_back(' ');
      i = b + 2;
    } else if (text.compare(b, 6, "\\u0009") == 0) {
      out.push_back('\t');
      i = b + 6;
    } else {
      out.push_back('\\');
      i = b + 1;
    }
  }
  return out;
}

}  // namespace detail

namespace {

// Calls emit(pos, len) for each token of the masking language, left to right.
template <typename Emit>
void ScanPatterns(std::string_view s, Emit&& emit) {
  const size_t n = s.size();
  size_t run_end = 0;      // end of the digit-run containing p (valid when p < run_end)
  size_t digits_left = 0;  // digits in [p, run_end)
  size_t name_end = 0;     // end of the executable-name run containing p
  size_t last_exe = std::string_view::npos;  // start of the last "exe" in that run
  size_t stop_from = 0, next_stop = 0;       // next '?' or '*' at or after stop_from
  bool sql_known = false;
  int64_t sql_from = -1;

  size_t p = 0;
  // Moves p forward, keeping the digit count of the current run in step.
  auto advance = [&](size_t to) {
    if (to < run_end) {
      for (size_t i = p; i < to; ++i) digits_left -= IsDigit(s[i]);
    }
    p = to;
  };

  while (p < n) {
    const unsigned char c = s[p];
    size_t best = 0;
    if (c == '/') {
      size_t j = p + 1;
      while (j < n && !IsWs(s[j])) ++j;
      best = j - p;
    } else if (kClasses.digit_run[c]) {
      if (p >= run_end) {
        size_t j = p;
        digits_left = 0;
        while (j < n && kClasses.digit_run[static_cast<unsigned char>(s[j])]) {
          digits_left += IsDigit(s[j]);
          ++j;
        }
        run_end = j;
      }
      if (digits_left >= 2) {
        best = run_end - p;
      } else {
        if (IsDigit(c) || c == '+' || c == '-' || c == '.') best = NumberLen(s, p);
        if (kClasses.hex[c] && p + 8 < n && s[p + 8] == '-' && IsUuidAt(s, p))
          best = std::max<size_t>(best, 36);
        if (kClasses.exe_name[c]) {
          if (p >= name_end) {
            size_t j = p;
            while (j < n && kClasses.exe_name[static_cast<unsigned char>(s[j])]) ++j;
            name_end = j;
            std::string_view run = s.substr(p, j - p);
            size_t at = run.rfind("exe");
            last_exe = at == std::string_view::npos ? at : p + at;
          }
          if (last_exe != std::string_view::npos && last_exe > p) {
            best = std::max(best, last_exe + 3 - p);
          }
        }
      }
      // A Windows path: "X:\" or "\\", then anything up to '?' or '*'.
      size_t slash = std::string_view::npos;
      if (IsAlpha(c) && p + 2 < n && s[p + 1] == ':' && s[p + 2] == '\\') {
        slash = p + 2;
      } else if (c == '\\' && p + 1 < n && s[p + 1] == '\\') {
        slash = p + 1;
      }
      if (slash != std::string_view::npos) {
        if (slash + 1 < stop_from || slash + 1 > next_stop) {
          stop_from = slash + 1;
          next_stop = stop_from;
          while (next_stop < n && s[next_stop] != '?' && s[next_stop] != '*') ++next_stop;
        }
        best = std::max(best, next_stop - p);
      }
      if (c == 's' && WordAt(s, p, "select") && p + 6 < n && IsWs(s[p + 6])) {
        if (!sql_known) {
          sql_from = LastUsableFrom(s);
          sql_known = true;
        }
        if (sql_from >= static_cast<int64_t>(p) + 8) best = n - p;
      }
    }
    if (best > 0) {
      emit(p, best);
      advance(p + best);
    } else {
      advance(p + 1);
    }
  }
}

}  // namespace

namespace detail {

std::vector<Span> ScanPatternTokens(std::string_view s) {
  std::vector<Span> tokens;
  ScanPatterns(s, [&](size_t pos, size_t len) { tokens.push_back({pos, len}); });
  return tokens;
}

std::vector<Span> ScanSpecialChars(std::string_view s) {
  std::vector<Span> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kClasses.special[static_cast<unsigned char>(s[i])]) out.push_back({i, 1});
  }
  return out;
}

std::vector<Span> ScanMultiSpace(std::string_view s) {
  std::vector<Span> out;
  for (size_t i = 0; i < s.size();) {
    if (!IsWs(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsWs(s[j])) ++j;
    if (!(j == i + 1 && s[i] == ' ')) out.push_back({i, j - i});
    i = j;
  }
  return out;
}

std::vector<Span> ScanStars(std::string_view s) {
  std::vector<Span> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '*') {
      ++i;
      continue;
    }
    size_t last = i;
    size_t j = i + 1;
    for (; j < s.size() && (s[j] == '*' || s[j] == '|' || s[j] == ' '); ++j) {
      if (s[j] == '*') last = j;
    }
    if (last > i) {
      out.push_back({i, last + 1 - i});
      i = last + 1;
    } else {
      i = j;
    }
  }
  return out;
}

std::string ReplaceSpans(std::string_view text, const std::vector<Span>& spans,
                         std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Span& sp : spans) {
    out.append(text.substr(at, sp.pos - at));
    out.append(replacement);
    at = sp.pos + sp.len;
  }
  out.append(text.substr(at));
  return out;
}

std::string ReplaceByOneMatch(const std::vector<std::string>& found, std::string_view text,
                              std::string_view replacement) {
  std::string out(text);
  for (const auto& f : found) {
    size_t at = out.find(f);
    if (at != std::string::npos) out.replace(at, f.size(), replacement);
  }
  return out;
}

}  // namespace detail

std::string PreprocessV1Ragel(std::string_view text) {
  // Per-thread scratch keeps the hot path to one allocation: the result.
  thread_local std::string valid;
  thread_local std::string unescaped;
  thread_local std::string masked;
  std::string_view in = detail::ValidUTF8(text, valid);
  if (in.find('\\') != std::string_view::npos) {
    unescaped = detail::ReplaceDockerJSONLogChars(in);
    in = unescaped;
  }
  masked.clear();
  size_t at = 0;
  ScanPatterns(in, [&](size_t pos, size_t len) {
    masked.append(in.data() + at, pos - at);
    masked.push_back('*');
    at = pos + len;
  });
  masked.append(in.data() + at, in.size() - at);
  std::string_view trimmed = detail::TrimUnicodeSpace(masked);

  // Stages 3 to 5 in one pass: special characters count as white space, a
  // run of white space is written as one blank once the next character shows
  // up, and a star that follows a written star (with at most that blank
  // between) joins it, which is what the star stage does to such a run.
  std::string out;
  out.resize(trimmed.size());
  size_t w = 0;
  bool blank = false;
  for (char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if (kClasses.special[c] || IsWs(c)) {
      blank = true;
      continue;
    }
    if (c == '*' && w > 0 && out[w - 1] == '*') {
      blank = false;
      continue;
    }
    if (blank) {
      out[w++] = ' ';
      blank = false;
    }
    out[w++] = ch;
  }
  if (blank) out[w++] = ' ';
  out.resize(w);
  std::string_view final_text = detail::TrimUnicodeSpace(out);
  if (final_text.size() == out.size()) return out;
  return std::string(final_text);
}

}  // namespace mv::cluster
