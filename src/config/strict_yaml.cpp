#include "config/strict_yaml.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/duration.h"
#include "base/strings.h"

namespace mv::config {

namespace {

// Shortens a value for messages, as "`abc`".
std::string Shown(const YAML::Node& n) {
  if (!n.IsScalar()) return n.IsSequence() ? "!!seq" : "!!map";
  std::string s = n.Scalar();
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return "!!str `" + s + "`";
}

std::string Canonical(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

bool ParseDigits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

RawNode::RawNode(YAML::Node node) : node_(YAML::Clone(node)), text_(Canonical(node_)) {}

std::optional<TimePoint> ParseYamlTime(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!ParseDigits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' ||
      !ParseDigits(s, 5, 2, &month) || s[7] != '-' || !ParseDigits(s, 8, 2, &day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  size_t p = 10;
  int64_t nanos = 0;
  int64_t offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!ParseDigits(s, p, 2, &hour) || p + 2 >= s.size() || s[p + 2] != ':' ||
        !ParseDigits(s, p + 3, 2, &minute) || p + 5 >= s.size() || s[p + 5] != ':' ||
        !ParseDigits(s, p + 6, 2, &second)) {
      return std::nullopt;
    }
    p += 8;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int64_t scale = 100000000;
      size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start || p - start > 9) return std::nullopt;
    }
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size()) {
      if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
        p = s.size();
      } else if (s[p] == '+' || s[p] == '-') {
        int oh = 0, om = 0;
        if (!ParseDigits(s, p + 1, 2, &oh)) return std::nullopt;
        size_t q = p + 3;
        if (q < s.size()) {
          if (s[q] == ':') ++q;
          if (!ParseDigits(s, q, 2, &om) || q + 2 != s.size()) return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

namespace yaml_internal {

void Decoder::Problem(const YAML::Node& at, const std::string& text) {
  errors.push_back("line " + std::to_string(at.Mark().line + 1) + ": " + text);
}

void Decoder::TypeProblem(const YAML::Node& at, std::string_view type) {
  Problem(at, "cannot unmarshal " + Shown(at) + " into " + std::string(type));
}

bool Decoder::Fresh(const YAML::Node& key_node, const std::string& key,
                    std::map<std::string, int>* seen) {
  int line = key_node.Mark().line + 1;
  auto [it, inserted] = seen->emplace(key, line);
  if (inserted) return true;
  Problem(key_node,
          "mapping key \"" + key + "\" already defined at line " + std::to_string(it->second));
  return false;
}

void Decoder::CheckRepeatedKeys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node) CheckRepeatedKeys(item);
  } else if (node.IsMap()) {
    std::map<std::string, int> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      Fresh(it->first, it->first.IsScalar() ? it->first.Scalar() : Canonical(it->first), &seen);
      CheckRepeatedKeys(it->second);
    }
  }
}

void Decoder::Decode(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "string");
  out = n.Scalar();
}

void Decoder::Decode(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "bool");
  std::string s = base::ToLower(n.Scalar());
  if (n.Tag() != "!" && (s == "true" || s == "yes" || s == "on")) {
    out = true;
  } else if (n.Tag() != "!" && (s == "false" || s == "no" || s == "off")) {
    out = false;
  } else {
    TypeProblem(n, "bool");
  }
}

namespace {

template <typename T>
bool ParseInteger(const YAML::Node& n, T* out) {
  if (!n.IsScalar() || n.Tag() == "!") return false;
  std::string s;
  for (char c : n.Scalar()) {
    if (c != '_') s += c;
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    // A float with no fraction ("1e3", "5.0") still names an integer.
    double f = 0;
    auto rf = std::from_chars(s.data(), s.data() + s.size(), f);
    if (rf.ec != std::errc() || rf.ptr != s.data() + s.size() || f != std::floor(f)) return false;
    if (f < static_cast<double>(std::numeric_limits<T>::min()) ||
        f >= static_cast<double>(std::numeric_limits<T>::max())) {
      return false;
    }
    *out = static_cast<T>(f);
    return true;
  }
  if constexpr (std::is_signed_v<T>) {
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()) + (neg ? 1 : 0)) return false;
    *out = neg ? static_cast<T>(0 - u) : static_cast<T>(u);
  } else {
    if (neg && u != 0) return false;
    *out = static_cast<T>(u);
  }
  return true;
}

}  // namespace

void Decoder::Decode(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return;
  if (!ParseInteger(n, &out)) TypeProblem(n, "int64");
}

void Decoder::Decode(const YAML::Node& n, uint64_t& out) {
  if (n.IsNull()) return;
  if (!ParseInteger(n, &out)) TypeProblem(n, "uint64");
}

void Decoder::Decode(const YAML::Node& n, double& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || n.Tag() == "!") return TypeProblem(n, "float64");
  std::string s = base::ToLower(n.Scalar());
  if (s == ".inf" || s == "+.inf") {
    out = std::numeric_limits<double>::infinity();
    return;
  }
  if (s == "-.inf") {
    out = -std::numeric_limits<double>::infinity();
    return;
  }
  if (s == ".nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  int64_t i = 0;
  if (ParseInteger(n, &i) && s.find_first_of(".e") == std::string::npos) {
    out = static_cast<double>(i);
    return;
  }
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double f = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), f);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    return TypeProblem(n, "float64");
  }
  out = f;
}

void Decoder::Decode(const YAML::Node& n, std::chrono::nanoseconds& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "time.Duration");
  // A plain integer counts nanoseconds; any other text is a duration text.
  int64_t count = 0;
  if (n.Tag() != "!" && ParseInteger(n, &count)) {
    out = std::chrono::nanoseconds(count);
    return;
  }
  auto d = base::ParseDuration(n.Scalar());
  if (!d) return TypeProblem(n, "time.Duration");
  out = *d;
}

void Decoder::Decode(const YAML::Node& n, TimePoint& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "time.Time");
  auto t = ParseYamlTime(n.Scalar());
  if (!t) return TypeProblem(n, "time.Time");
  out = *t;
}

void Decoder::Decode(const YAML::Node& n, RawNode& out) {
  if (n.IsNull()) return;
  CheckRepeatedKeys(n);
  out = RawNode(n);
}

}  // namespace yaml_internal
}  // namespace mv::config
