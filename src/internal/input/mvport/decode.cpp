#include "internal/input/mvport/decode.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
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

// Where a value ends and what its shape is: how deep it nests and about how many values it
// holds (every comma and every container counts one).
struct Span {
  size_t end = std::string_view::npos;  // one past the value; npos when it does not end
  int depth = 0;
  size_t values = 1;
};

// The span of the value that starts at `i`. Only the structure is followed here (strings,
// nesting); the parser checks the value itself.
Span ValueSpan(std::string_view t, size_t i) {
  Span sp;
  const char c = t[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    sp.values = 0;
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
        sp.depth = std::max(sp.depth, ++depth);
        ++sp.values;
      } else if (d == ',') {
        ++sp.values;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        sp.end = j + 1;
        return sp;
      }
    }
    return sp;
  }
  if (c == '"') {
    for (size_t j = i + 1; j < t.size(); ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        sp.end = j + 1;
        return sp;
      }
    }
    return sp;
  }
  size_t j = i;
  while (j < t.size() && !IsSpace(t[j]) && t[j] != ',' && t[j] != ']' && t[j] != '}') ++j;
  sp.end = j;
  return sp;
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

// Reads the array item `item` (of shape `shape`) into `out`, which is empty; an outcome other
// than kOk ends the batch.
DecodeOutcome Item(std::string_view item, const Span& shape, const std::optional<Identity>& want,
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
  // Before a document of the record is built: its size is what the scan found.
  if (shape.depth > kMaxRecordDepth) {
    return Invalid(base::Sprintf("json: a record nests deeper than %d levels", kMaxRecordDepth),
                   examined);
  }
  if (shape.values > kMaxRecordValues) {
    return Invalid(base::Sprintf("json: a record holds more than %d values", kMaxRecordValues),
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

// What a string holds beyond its own short-string buffer.
size_t HeapOf(const std::string& s) {
  static const size_t kShort = std::string().capacity();
  return s.capacity() > kShort ? s.capacity() + 1 : 0;
}

}  // namespace

size_t RecordCost(const records::FlattenedObservation& r) {
  // A map node: the tree's links and colour around the pair.
  constexpr size_t kNode = 4 * sizeof(void*) + sizeof(std::pair<const std::string, std::string>);
  size_t n = sizeof(r) + HeapOf(r.Name) + HeapOf(r.SourceType) + HeapOf(r.SourceName) +
             HeapOf(r.StatType) + HeapOf(r.LogType) + HeapOf(r.Host) + HeapOf(r.Tag) +
             HeapOf(r.ConfigID);
  if (r.LogMessage) n += HeapOf(*r.LogMessage);
  for (const auto& [k, v] : r.CustomTags) n += kNode + HeapOf(k) + HeapOf(v);
  return n;
}

DecodeOutcome CheckBatch(std::string_view text, const std::optional<Identity>& want,
                         size_t keep_cost, size_t keep_records,
                         std::vector<records::FlattenedObservation>& first) {
  size_t i = SkipSpace(text, 0);
  if (i == text.size()) return Invalid(std::string(kInvalidJSON), 0);
  if (text[i] != '[') {
    if (!nlohmann::json::accept(text.begin(), text.end())) {
      return Invalid(std::string(kInvalidJSON), 0);
    }
    if (text[i] == 'n') {  // null: no records
      first.clear();
      DecodeOutcome o;
      o.rest = text.size();
      return o;
    }
    return Invalid("json: cannot unmarshal " + std::string(KindOf(text[i])) + " into list", 0);
  }
  std::vector<records::FlattenedObservation> kept;
  size_t kept_cost = 0;
  size_t rest = text.size();
  size_t examined = 0;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= text.size()) return Invalid(std::string(kInvalidJSON), examined);
      const Span sp = ValueSpan(text, i);
      if (sp.end == std::string_view::npos) return Invalid(std::string(kInvalidJSON), examined);
      if (examined == kMaxBatchRecords) {
        DecodeOutcome o;
        o.kind = DecodeOutcome::Kind::kTooManyRecords;
        o.examined = examined + 1;
        return o;
      }
      ++examined;
      records::FlattenedObservation r;
      DecodeOutcome o = Item(text.substr(i, sp.end - i), sp, want, r, examined);
      if (o.kind != DecodeOutcome::Kind::kOk) return o;
      if (rest == text.size()) {
        const size_t cost = RecordCost(r);
        if (kept.size() < keep_records && kept_cost + cost <= keep_cost) {
          kept.push_back(std::move(r));
          kept_cost += cost;
        } else {
          rest = i;
        }
      }
      i = SkipSpace(text, sp.end);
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
  first = std::move(kept);
  DecodeOutcome o;
  o.examined = examined;
  o.rest = rest;
  return o;
}

DecodeOutcome DecodeBatch(std::string_view text, const std::optional<Identity>& want,
                          std::vector<records::FlattenedObservation>& out) {
  return CheckBatch(text, want, SIZE_MAX, SIZE_MAX, out);
}

bool BatchReader::Next(size_t max_cost, size_t max_records,
                       std::vector<records::FlattenedObservation>& out) {
  out.clear();
  size_t cost = 0;
  while (i_ < text_.size() && out.size() < max_records && (out.empty() || cost < max_cost)) {
    const size_t end = ValueSpan(text_, i_).end;
    records::FlattenedObservation r;
    if (end == std::string_view::npos || !records::FromJSON(text_.substr(i_, end - i_), r)) {
      i_ = text_.size();  // not a batch CheckBatch took
      break;
    }
    cost += RecordCost(r);
    out.push_back(std::move(r));
    i_ = SkipSpace(text_, end);
    // After the last record the closing bracket follows.
    i_ = i_ < text_.size() && text_[i_] == ',' ? SkipSpace(text_, i_ + 1) : text_.size();
  }
  return !out.empty();
}

std::optional<DecodeOutcome> CheckFirstRecord(std::string_view partial, const Identity& want) {
  size_t i = SkipSpace(partial, 0);
  if (i == partial.size() || partial[i] != '[') return std::nullopt;
  i = SkipSpace(partial, i + 1);
  // Only an object is known to be complete before the line ends: its brackets close.
  if (i == partial.size() || partial[i] != '{') return std::nullopt;
  const Span sp = ValueSpan(partial, i);
  if (sp.end == std::string_view::npos) return std::nullopt;
  records::FlattenedObservation r;
  return Item(partial.substr(i, sp.end - i), sp, want, r, 1);
}

}  // namespace mv::input::mvport
