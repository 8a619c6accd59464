/*
 * Turns parsed JSON into typed fields through chained reads, and holds the parsing and base64
 * helpers behind them. Each read looks its key up, checks the kind of value and only then assigns.
 * The first failure stays in the shared status, and later reads in the chain then leave their
 * outputs alone, so a caller can chain freely and check the status once at the end. The reader
 * only borrows the JSON object, which must outlive it.
 */
#include "records/json_reader.h"

#include <cmath>

#include "base/strings.h"

namespace mv::records {
namespace {

std::string KindName(const nlohmann::json& v) { return v.type_name(); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Anything but an object has no keys, so a null list item passed on by DecodeObjectList reads as a
// record of defaults. The exact lookup must come before the scan, or {"host":..,"Host":..} could
// yield the wrong one. The pointer refers into the borrowed object.
const nlohmann::json* JsonReader::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it != obj_.end()) return &*it;
  for (auto i = obj_.begin(); i != obj_.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

void JsonReader::Fail(std::string message) {
  // Keeps the first failure only, so the status names the field that broke the chain.
  if (status_) status_ = base::Fail(std::move(message));
}

// Declares `v` and may return from the enclosing method, so it has to stand first in a reader.
// JSON null takes the same way out as a missing key.
#define MV_READ_PROLOGUE               \
  if (!status_) return *this;          \
  const nlohmann::json* v = Find(key); \
  if (v == nullptr || v->is_null()) return *this;
// `want` must be a string literal, as it is joined to " of type " by adjacency. The do/while makes
// the macro one statement, so it can follow an unbraced if.
#define MV_READ_FAIL(want)                                                              \
  do {                                                                                  \
    Fail("json: cannot unmarshal " + KindName(*v) + " into field " + std::string(key) + \
         " of type " want);                                                             \
    return *this;                                                                       \
  } while (0)

JsonReader& JsonReader::Str(std::string_view key, std::string& out) {
  MV_READ_PROLOGUE
  if (!v->is_string()) MV_READ_FAIL("string");
  out = v->get<std::string>();
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view key, bool& out) {
  MV_READ_PROLOGUE
  if (!v->is_boolean()) MV_READ_FAIL("bool");
  out = v->get<bool>();
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int64_t& out) {
  MV_READ_PROLOGUE
  if (v->is_number_integer()) {
    // The library counts unsigned values as integers too. Without this check 9223372036854775808
    // would wrap to a negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      MV_READ_FAIL("int64");
    }
    out = v->get<int64_t>();
    return *this;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole floats pass: 1e3 gives 1000, while 1.5 fails because trunc gives 1. The bounds lie
    // just inside the int64 range, since casting a double beyond it is undefined.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return *this;
    }
  }
  MV_READ_FAIL("int64");
}

JsonReader& JsonReader::Int(std::string_view key, int& out) {
  // Seeded with the current value, so a missing or null key writes the same number back.
  int64_t wide = out;
  Int(key, wide);
  if (status_) out = static_cast<int>(wide);
  return *this;
}

// Non-negative integers pass whether stored signed or unsigned. Floats fail even when whole,
// unlike in Int.
JsonReader& JsonReader::Uint(std::string_view key, uint64_t& out) {
  MV_READ_PROLOGUE
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    out = v->get<uint64_t>();
    return *this;
  }
  MV_READ_FAIL("uint64");
}

JsonReader& JsonReader::Float(std::string_view key, double& out) {
  MV_READ_PROLOGUE
  if (!v->is_number()) MV_READ_FAIL("float64");
  out = v->get<double>();
  return *this;
}

// The JSON number is a count of nanoseconds: 1500000000 reads as 1.5 s. Kind and range checks are
// those of Int.
JsonReader& JsonReader::Duration(std::string_view key, std::chrono::nanoseconds& out) {
  int64_t n = out.count();
  Int(key, n);
  if (status_) out = std::chrono::nanoseconds(n);
  return *this;
}

JsonReader& JsonReader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  MV_READ_PROLOGUE
  if (!v->is_object()) MV_READ_FAIL("map[string]string");
  // Filled aside and moved in at the end, so a bad entry halfway leaves `out` untouched. Success
  // replaces the old map and does not merge into it.
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) MV_READ_FAIL("map[string]string");
    m[it.key()] = it->get<std::string>();
  }
  out = std::move(m);
  return *this;
}

JsonReader& JsonReader::WordSet(std::string_view key, std::set<std::string>& out) {
  MV_READ_PROLOGUE
  if (!v->is_object()) MV_READ_FAIL("map[string]bool");
  std::set<std::string> words;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_boolean()) MV_READ_FAIL("map[string]bool");
    // A word mapped to false is present in the backend's set all the same.
    words.insert(it.key());
  }
  out = std::move(words);
  return *this;
}

JsonReader& JsonReader::Base64(std::string_view key, std::string& out) {
  MV_READ_PROLOGUE
  if (!v->is_string()) MV_READ_FAIL("[]uint8");
  auto decoded = Base64Decode(v->get<std::string>());
  if (!decoded) {
    // The decoder's message is passed on as it is, without the field name.
    Fail(decoded.error().message());
    return *this;
  }
  out = std::move(*decoded);
  return *this;
}

#undef MV_READ_PROLOGUE
#undef MV_READ_FAIL

base::Result<nlohmann::json> ParseJson(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into an error.
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return base::Fail("invalid JSON");
  return v;
}

base::Result<nlohmann::json> ParseJsonObject(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return v;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) return base::Fail("json: cannot unmarshal " + KindName(*v) + " into object");
  return v;
}

// Packs three bytes into 24 bits and writes them as four 6-bit indices. "ab" leaves a rest of two:
// n is 0x616200, the indices are 24, 22 and 8, and one pad gives "YWI=".
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise sign-extend and
    // overwrite the higher bits.
    uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return base::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v;
      if (c >= 'A' && c <= 'Z') {
        v = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        v = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        v = c - '0' + 52;
      } else if (c == '+') {
        v = 62;
      } else if (c == '/') {
        v = 63;
      } else if (c == '=' && i + 4 == text.size() && k >= 2) {
        // Padding counts as zero bits and is accepted only in the last two places of the final
        // group.
        v = 0;
        ++pad;
      } else {
        return base::Fail("illegal base64 data at input byte " + std::to_string(i + k));
      }
      // Once a pad is seen the rest of the group must be pads, which rejects "YW=I".
      if (pad > 0 && c != '=')
        return base::Fail("illegal base64 data at input byte " + std::to_string(i + k));
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // Each pad drops one output byte: "YWI=" yields two bytes and "YQ==" one.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace mv::records
