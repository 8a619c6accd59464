#include "internal/agent/config_text.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"

namespace mv::agent {
namespace {

// Keys whose values are credentials wherever they appear in the document.
bool IsSecretKey(std::string_view key) {
  static const std::set<std::string_view> kKeys = {
      "api_key",       "aws_key_id",   "aws_sec_key", "connection_string",   "custom_headers",
      "http_password", "key_password", "password",    "storage_account_key", "token"};
  return kKeys.contains(key);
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
void Print(std::string& out, const T& v, bool secret);

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  template <typename F>
  void Field(std::string_view key, F& value) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(key);
    out_.push_back(':');
    Print(out_, value, IsSecretKey(key));
  }
  template <typename R>
  void Inline(R& record) {
    record.Visit(*this);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T>
void Print(std::string& out, const T& v, bool secret) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    out.append(secret && !v.empty() ? std::string(kMaskedText) : v);
  } else if constexpr (std::is_same_v<U, config::RawNode>) {
    out.append(secret && !v.empty() ? std::string(kMaskedText) : v.text());
  } else if constexpr (IsOpt<U>::value) {
    if (!v) {
      out.append("<nil>");
    } else {
      Print(out, *v, secret);
    }
  } else if constexpr (IsVector<U>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      Print(out, e, secret);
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
      Print(out, e, secret);
    }
    out.push_back(']');
  } else if constexpr (requires(U & r, Printer & p) { r.Visit(p); }) {
    // Visit is not const: it lists the fields of a copy.
    U copy = v;
    out.push_back('{');
    Printer p(out);
    copy.Visit(p);
    out.push_back('}');
  } else {
    if (secret) {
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
  Print(out, cfg, false);
  return out;
}

}  // namespace mv::agent
