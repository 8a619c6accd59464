#include "internal/input/mvport/decode.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"

namespace mv::input::mvport {
namespace {

constexpr std::string_view kInvalidJSON = "invalid JSON";
constexpr std::string_view kConfigIDKey = "config_id";
constexpr std::string_view kTagKey = "tag";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// One past the end of the value that starts at `i`, or npos when it does not end. Only the
// structure is followed here (strings, nesting); the parser checks the value itself.
size_t ValueEnd(std::string_view t, size_t i) {
  const char c = t[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t j = i; j < t.size(); ++j) {
      const char d = t[j];
      if (in_string) {
        if (d == '\\') {
          ++j;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (size_t j = i + 1; j < t.size(); ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < t.size() && !IsSpace(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}') ++j;
  return j;
}

// The JSON kind a valid value starting with `c` has, as the decoding errors name it.
std::string_view KindOf(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Scans one record without building it, to tell whether it may carry the wanted identity. It
// only errs towards "may": a record it lets through is checked again once built. Keys are matched
// as the record reader matches them (exactly or without regard to case), and any of the
// candidates may be the one the reader takes.
class IdentityScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IdentityScan(const Identity& want) : want_(want) {}

  bool ConfigIDMayMatch() const { return want_.config_id.empty() || config_match_; }
  bool TagMayMatch() const { return want_.tag.empty() || tag_match_; }
  const std::string& seen_tag() const { return seen_tag_; }

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool) override { return Scalar(nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr); }
  bool string(string_t& s) override { return Scalar(&s); }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    exact_ = k == kConfigIDKey || k == kTagKey;
    if (base::EqualFold(k, kConfigIDKey)) {
      field_ = Field::kConfigID;
    } else if (base::EqualFold(k, kTagKey)) {
      field_ = Field::kTag;
    } else {
      field_ = Field::kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { kNone, kConfigID, kTag };

  bool Open() {
    Scalar(nullptr);  // a container under an identity key is no match
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  // A value; `s` is its text when it is a string.
  bool Scalar(const std::string* s) {
    if (depth_ != 1 || field_ == Field::kNone) return true;
    if (field_ == Field::kConfigID) {
      if (s != nullptr && *s == want_.config_id) config_match_ = true;
    } else if (s != nullptr) {
      if (*s == want_.tag) tag_match_ = true;
      if (exact_ || !exact_tag_seen_) seen_tag_ = *s;
      exact_tag_seen_ = exact_tag_seen_ || exact_;
    }
    field_ = Field::kNone;
    return true;
  }

  const Identity& want_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  bool exact_ = false;
  bool config_match_ = false;
  bool tag_match_ = false;
  bool exact_tag_seen_ = false;
  std::string seen_tag_;
};

DecodeOutcome Invalid(std::string error, size_t examined) {
  DecodeOutcome o;
  o.kind = DecodeOutcome::Kind::kInvalid;
  o.error = std::move(error);
  o.examined = examined;
  return o;
}

// Reads the array item `item` into `out`; an outcome other than kOk ends the batch.
DecodeOutcome Item(std::string_view item, const std::optional<Identity>& want,
                   records::FlattenedObservation& out, size_t examined) {
  const char first = item.empty() ? '\0' : item.front();
  if (want) {
    IdentityScan scan(*want);
    if (!nlohmann::json::sax_parse(item.begin(), item.end(), &scan)) {
      return Invalid(std::string(kInvalidJSON), examined);
    }
    if (first == '{' || first == 'n') {
      DecodeOutcome o;
      o.examined = examined;
      if (!scan.ConfigIDMayMatch()) {
        o.kind = DecodeOutcome::Kind::kForeignConfigID;
        return o;
      }
      if (!scan.TagMayMatch()) {
        o.kind = DecodeOutcome::Kind::kForeignTag;
        o.tag = scan.seen_tag();
        return o;
      }
    }
  } else if (first != '{' && first != 'n' && !nlohmann::json::accept(item.begin(), item.end())) {
    return Invalid(std::string(kInvalidJSON), examined);
  }
  if (first != '{' && first != 'n') {
    return Invalid("json: cannot unmarshal " + std::string(KindOf(first)) + " into observation",
                   examined);
  }
  if (auto st = records::FromJSON(item, out); !st) return Invalid(st.error().message(), examined);
  DecodeOutcome o;
  o.examined = examined;
  if (want && out.ConfigID != want->config_id) {
    o.kind = DecodeOutcome::Kind::kForeignConfigID;
  } else if (want && out.Tag != want->tag) {
    o.kind = DecodeOutcome::Kind::kForeignTag;
    o.tag = out.Tag;
  }
  return o;
}

}  // namespace

DecodeOutcome DecodeBatch(std::string_view text, const std::optional<Identity>& want,
                          std::vector<records::FlattenedObservation>& out) {
  size_t i = SkipSpace(text, 0);
  if (i == text.size()) return Invalid(std::string(kInvalidJSON), 0);
  if (text[i] != '[') {
    if (!nlohmann::json::accept(text.begin(), text.end())) {
      return Invalid(std::string(kInvalidJSON), 0);
    }
    if (text[i] == 'n') {  // null: no records
      out.clear();
      return {};
    }
    return Invalid("json: cannot unmarshal " + std::string(KindOf(text[i])) + " into list", 0);
  }
  std::vector<records::FlattenedObservation> list;
  size_t examined = 0;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= text.size()) return Invalid(std::string(kInvalidJSON), examined);
      const size_t end = ValueEnd(text, i);
      if (end == std::string_view::npos) return Invalid(std::string(kInvalidJSON), examined);
      ++examined;
      records::FlattenedObservation r;
      DecodeOutcome o = Item(text.substr(i, end - i), want, r, examined);
      if (o.kind != DecodeOutcome::Kind::kOk) return o;
      list.push_back(std::move(r));
      i = SkipSpace(text, end);
      if (i < text.size() && text[i] == ',') {
        i = SkipSpace(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return Invalid(std::string(kInvalidJSON), examined);
    }
  }
  if (SkipSpace(text, i) != text.size()) return Invalid(std::string(kInvalidJSON), examined);
  out = std::move(list);
  DecodeOutcome o;
  o.examined = examined;
  return o;
}

std::optional<DecodeOutcome> CheckFirstRecord(std::string_view partial, const Identity& want) {
  size_t i = SkipSpace(partial, 0);
  if (i == partial.size() || partial[i] != '[') return std::nullopt;
  i = SkipSpace(partial, i + 1);
  // Only an object is known to be complete before the line ends: its brackets close.
  if (i == partial.size() || partial[i] != '{') return std::nullopt;
  const size_t end = ValueEnd(partial, i);
  if (end == std::string_view::npos) return std::nullopt;
  records::FlattenedObservation r;
  return Item(partial.substr(i, end - i), want, r, 1);
}

}  // namespace mv::input::mvport
