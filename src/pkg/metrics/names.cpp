#include "pkg/metrics/names.h"

#include <algorithm>

namespace mv::metrics {
namespace {

constexpr size_t kMaxFriendlyNameBytes = 1000;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lower-casing is Unicode-wide, but only ASCII survives the next step, so the
// only non-ASCII characters that matter are those whose lower case is ASCII:
// KELVIN SIGN (U+212A) -> "k" and LATIN CAPITAL I WITH DOT ABOVE (U+0130) -> "i".
// Returns the ASCII letter and the length of the sequence, or 0 when none.
char NonAsciiToAsciiLower(std::string_view s, size_t i, size_t* len) {
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    *len = 3;
    return 'k';
  }
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC4 &&
      static_cast<unsigned char>(s[i + 1]) == 0xB0) {
    *len = 2;
    return 'i';
  }
  return 0;
}

}  // namespace

bool IsAnomaly(std::string_view stat) {
  return stat == kStatAnomaly1 || stat == kStatAnomaly2 || stat == kStatAnomalyMin;
}

std::optional<double> QuantileFraction(std::string_view stat) {
  if (stat == kStatP25) return 0.25;
  if (stat == kStatP75) return 0.75;
  if (stat == kStatP95) return 0.95;
  if (stat == kStatP99) return 0.99;
  return std::nullopt;
}

std::string Metric::String() const {
  if (!FullName.empty()) return FullName;
  std::string out;
  out.reserve(Source.size() + Name.size() + Type.size() + 2);
  out += Source;
  out += '|';
  out += Name;
  out += '.';
  out += Type;
  return out;
}

Metric MetricFromPipedFormat(std::string_view piped) {
  Metric m;
  std::string_view rest = piped;
  if (size_t bar = piped.rfind('|'); bar != std::string_view::npos) {
    m.Source = std::string(piped.substr(0, bar));
    rest = piped.substr(bar + 1);
  }
  std::string_view raw_name = rest;
  if (size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    m.Type = std::string(rest.substr(dot + 1));
    raw_name = rest.substr(0, dot);
  }

  std::string_view src = m.Source;
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t bar = src.find('|', from);
    if (bar == std::string_view::npos) {
      parts.push_back(src.substr(from));
      break;
    }
    parts.push_back(src.substr(from, bar - from));
    from = bar + 1;
  }
  if (parts.size() == 5) {
    m.SourceType = std::string(parts[3]);
    m.SourceName = std::string(parts[4]);
  } else {
    m.SourceType = m.Source;
  }

  m.Name = ToMetricFriendlyName(raw_name);
  m.VisibleName = m.Name + "." + m.Type;
  return m;
}

std::string ToMetricFriendlyName(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxFriendlyNameBytes));
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char keep = 0;
    size_t len = 1;
    if (IsAsciiAlnum(c)) {
      keep = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c >= 0x80) {
      keep = NonAsciiToAsciiLower(text, i, &len);
    }
    i += len;
    if (keep != 0) {
      out += keep;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
    // The output never shrinks later except by the final trim, so stop as
    // soon as the cut is reached.
    if (out.size() >= kMaxFriendlyNameBytes) break;
  }
  if (out.size() > kMaxFriendlyNameBytes) out.resize(kMaxFriendlyNameBytes);
  if (out.empty()) return out;
  if (out.front() == '_') out.erase(0, 1);
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::vector<StatType> Subtract(const std::vector<StatType>& from,
                               const std::vector<StatType>& remove) {
  std::vector<StatType> out;
  out.reserve(from.size());
  for (const auto& s : from) {
    if (std::find(remove.begin(), remove.end(), s) == remove.end()) out.push_back(s);
  }
  return out;
}

}  // namespace mv::metrics
