/*
 * Expands file-name patterns by walking the directory tree one path element at a time. A pattern
 * is split at slashes, and elements with special characters are compiled into tokens, which Match
 * runs against entry names. Glob compiles everything before it reads a directory, so a malformed
 * pattern fails without disk access. It then carries a list of partial paths from left to right:
 * plain elements are appended unchecked, wildcard elements replace each path with its matching
 * entries. Paths ending in a plain element are checked for existence only at the end.
 */
#include "internal/discover/file/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace mv::discover::file {

namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

// One character of a path element: a UTF-8 sequence when well formed, else one byte.
struct Rune {
  uint32_t value;
  size_t len;
};

// Needs i < s.size(). The length is at least 1 even for broken input, so callers move forward. For
// the bytes C3 A9 the lead gives 3, then (3 << 6) | 0x29 = 233, with length 2.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t v = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    v = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    v = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    v = b0 & 0x07;
  } else {
    return {b0, 1};
  }
  if (i + len > s.size()) return {b0, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    v = (v << 6) | (b & 0x3F);
  }
  return {v, len};
}

// One compiled pattern step: rune matters only for kLiteral, ranges and negate only for kClass.
struct Token {
  enum Kind : uint8_t { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  bool negate = false;
  uint32_t rune = 0;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;

  bool Matches(uint32_t r) const {
    switch (kind) {
      case kLiteral:
        return r == rune;
      case kAny:
        return true;
      case kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) {
          if (lo <= r && r <= hi) {
            in = true;
            break;
          }
        }
        return in != negate;
      }
      case kStar:
        break;
    }
    return false;
  }
};

using Element = std::vector<Token>;

// Reads one character of a class: "\" escapes; a bare "-" or "]" is malformed here.
std::optional<uint32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  const Rune r = DecodeRune(p, i);
  i += r.len;
  return r.value;
}

std::optional<Element> Compile(std::string_view p) {
  Element out;
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    const char c = p[i];
    if (c == '*') {
      ++i;
      t.kind = Token::kStar;
      // A run of stars matches the same names as one star, so only the first is kept.
      if (!out.empty() && out.back().kind == Token::kStar) continue;
    } else if (c == '?') {
      ++i;
      t.kind = Token::kAny;
    } else if (c == '[') {
      ++i;
      t.kind = Token::kClass;
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      while (true) {
        if (i >= p.size()) return std::nullopt;
        // An empty set is malformed: in "[]" the bracket does not close the class, and ClassChar
        // then rejects it.
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        const auto lo = ClassChar(p, i);
        if (!lo) return std::nullopt;
        uint32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          const auto h = ClassChar(p, i);
          // A reversed range such as "[c-a]" is malformed; "[a-c_]" gives the pairs (97, 99) and
          // (95, 95).
          if (!h || *h < *lo) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
    } else {
      if (c == '\\' && ++i >= p.size()) return std::nullopt;
      const Rune r = DecodeRune(p, i);
      i += r.len;
      t.rune = r.value;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Goes back only to the most recent star. With "*ab" and "aab", the star first takes nothing and
// "b" fails at the second character; the star then takes one "a" and the rest matches. Both the
// name and the tokens must be used up, apart from trailing stars.
bool Match(const Element& toks, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < toks.size()) {
      if (toks[p].kind == Token::kStar) {
        star_p = p++;
        star_n = n;
        continue;
      }
      const Rune r = DecodeRune(name, n);
      if (toks[p].Matches(r.value)) {
        ++p;
        n += r.len;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last star take one more character and try again from there.
    p = star_p + 1;
    // Steps by a whole decoded character, so a retry does not start inside a UTF-8 sequence.
    star_n += DecodeRune(name, star_n).len;
    n = star_n;
  }
  while (p < toks.size() && toks[p].kind == Token::kStar) ++p;
  return p == toks.size();
}

// A backslash counts too: an escaped element must be compiled to lose its escapes, so Glob finds
// it by reading the directory.
bool HasMeta(std::string_view element) {
  return element.find_first_of("*?[\\") != std::string_view::npos;
}

// Drops empty elements: "/a//b/" gives "a" and "b", and Glob puts the leading slash back. The
// views point into pattern, which must outlive them.
std::vector<std::string_view> SplitElements(std::string_view pattern) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > start) out.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void Join(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
}

struct Match_ {
  std::string path;
  unsigned char type = DT_UNKNOWN;  // of the last element when it came from a directory read
};

}  // namespace

base::Status ValidatePattern(std::string_view pattern) {
  for (std::string_view e : SplitElements(pattern)) {
    if (HasMeta(e) && !Compile(e)) return base::Fail(std::string(kBadPattern));
  }
  return base::Ok();
}

bool MatchElement(std::string_view pattern, std::string_view name) {
  const auto toks = Compile(pattern);
  return toks && Match(*toks, name);
}

base::Result<std::vector<std::string>> Glob(std::string_view pattern, bool skip_dirs) {
  const std::vector<std::string_view> elements = SplitElements(pattern);
  std::vector<Element> compiled(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!HasMeta(elements[i])) continue;
    auto toks = Compile(elements[i]);
    if (!toks) return base::Fail(std::string(kBadPattern));
    compiled[i] = std::move(*toks);
  }

  std::vector<Match_> paths(1);
  if (!pattern.empty() && pattern.front() == '/') paths[0].path = "/";
  bool last_literal = true;
  std::vector<std::pair<std::string, unsigned char>> names;
  for (size_t i = 0; i < elements.size() && !paths.empty(); ++i) {
    if (!HasMeta(elements[i])) {
      for (Match_& m : paths) {
        Join(m.path, elements[i]);
        m.type = DT_UNKNOWN;
      }
      last_literal = true;
      continue;
    }
    last_literal = false;
    std::vector<Match_> next;
    for (const Match_& m : paths) {
      DIR* dir = ::opendir(m.path.empty() ? "." : m.path.c_str());
      // Also drops a plain file matched by an earlier wildcard, since only directories open.
      if (dir == nullptr) continue;
      names.clear();
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (Match(compiled[i], name)) names.emplace_back(name, e->d_type);
      }
      ::closedir(dir);
      std::sort(names.begin(), names.end());
      for (auto& [name, type] : names) {
        Match_ out{m.path, type};
        Join(out.path, name);
        next.push_back(std::move(out));
      }
    }
    paths = std::move(next);
  }

  std::vector<std::string> out;
  out.reserve(paths.size());
  for (Match_& m : paths) {
    struct stat st;
    // Wildcard matches came from a directory read, so only paths ending in a plain element need
    // this check. lstat accepts a dangling link.
    if (last_literal && ::lstat(m.path.c_str(), &st) != 0) continue;
    if (skip_dirs) {
      // The type from the directory read saves a stat for directories and regular files; links and
      // unknown types are resolved. If stat fails, the path is kept.
      if (m.type == DT_DIR) continue;
      if (m.type != DT_REG && ::stat(m.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    out.push_back(std::move(m.path));
  }
  return out;
}

}  // namespace mv::discover::file
