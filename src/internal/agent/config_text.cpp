#include "internal/agent/config_text.h"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "records/text_forms.h"

namespace mv::agent {
namespace {

// How a value is shown.
enum class Shown {
  kPlain,
  kSecret,   // masked whole
  kURL,      // through the URL redaction: keys in paths and queries, passwords in the user part
  kCommand,  // a command line: the program, its arguments masked
};

// Keys whose values are credentials wherever they appear in the document, and the texts of
// notifications and commands, which may hold them written out (a token in a payload, a custom
// field or a script).
bool IsSecretKey(std::string_view key) {
  static const std::set<std::string_view> kKeys = {
      "api_key",       "aws_key_id",     "aws_sec_key",   "connection_string",
      "custom_fields", "custom_headers", "http_password", "key_password",
      "password",      "payload",        "script",        "storage_account_key",
      "title",         "token"};
  return kKeys.contains(key);
}

// Keys whose values are URLs or addresses (webhook and collector URLs carry their keys in the
// path, addresses may carry a user and password).
bool IsURLKey(std::string_view key) {
  static const std::set<std::string_view> kKeys = {"address", "endpoint", "host", "log_host",
                                                   "metric_host"};
  return kKeys.contains(key);
}

Shown ShownAs(std::string_view key) {
  if (key == "command") return Shown::kCommand;
  if (IsSecretKey(key)) return Shown::kSecret;
  if (IsURLKey(key)) return Shown::kURL;
  return Shown::kPlain;
}

// A value that starts with a scheme ("https://...") is a URL whatever its key (custom fields of
// a notification, for instance).
bool LooksLikeURL(std::string_view v) {
  const size_t sep = v.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : v.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string ShownText(const std::string& v, Shown shown) {
  if (v.empty()) return v;
  if (shown == Shown::kSecret) return std::string(kMaskedText);
  if (shown == Shown::kCommand) return records::MaskArguments(v, kMaskedText);
  if (shown == Shown::kURL || LooksLikeURL(v)) return cleanhttp::RedactURL(v);
  return v;
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOpt : std::false_type {};
template <typename T>
struct IsOpt<std::optional<T>> : std::true_type {};

template <typename T>
void Print(std::string& out, const T& v, Shown shown);

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  // The field `key` of this record is a command line whatever its key says.
  void CommandAt(std::string_view key) { command_key_ = key; }
  template <typename F>
  void Field(std::string_view key, F& value) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(key);
    out_.push_back(':');
    Print(out_, value, key == command_key_ ? Shown::kCommand : ShownAs(key));
  }
  template <typename R>
  void Inline(R& record) {
    record.Visit(*this);
  }

 private:
  std::string& out_;
  bool first_ = true;
  std::string_view command_key_;
};

template <typename T>
void Print(std::string& out, const T& v, Shown shown) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    out.append(ShownText(v, shown));
  } else if constexpr (std::is_same_v<U, config::RawNode>) {
    out.append(ShownText(v.text(), shown));
  } else if constexpr (IsOpt<U>::value) {
    if (!v) {
      out.append("<nil>");
    } else {
      Print(out, *v, shown);
    }
  } else if constexpr (IsVector<U>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      Print(out, e, shown);
    }
    out.push_back(']');
  } else if constexpr (IsMap<U>::value) {
    // A secret map (custom headers) keeps its keys: the header names tell what is sent.
    out.append("map[");
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(base::Sprintf("%v", k));
      out.push_back(':');
      Print(out, e, shown);
    }
    out.push_back(']');
  } else if constexpr (requires(U & r, Printer & p) { r.Visit(p); }) {
    // Visit is not const: it lists the fields of a copy.
    U copy = v;
    out.push_back('{');
    Printer p(out);
    if constexpr (std::is_same_v<U, config::Trigger>) {
      // An action trigger's endpoint is the command it runs.
      if (copy.LowerType() == "action") p.CommandAt("endpoint");
    }
    copy.Visit(p);
    out.push_back('}');
  } else {
    if (shown == Shown::kSecret) {
      out.append(kMaskedText);
    } else {
      out.append(base::Sprintf("%v", v));
    }
  }
}

}  // namespace

std::string MaskedConfigText(const config::Config& cfg) {
  std::string out;
  out.reserve(1024);
  Print(out, cfg, Shown::kPlain);
  return out;
}

}  // namespace mv::agent
