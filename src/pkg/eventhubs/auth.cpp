/*
 * Turns connection strings into checked fields, signs shared access tokens, and supplies the
 * encodings, ids and time conversions that go with them. `ParseConnectionString` yields the key
 * name and key that a `TokenProvider` needs, and `Token` chains `QueryEscape`, `HmacSha256` and
 * `Base64Encode` into one signed string. Times are handled in microseconds and written in UTC.
 * Input that cannot be read comes back as an error result, or as no value from `FromUnixMillis`.
 */
#include "pkg/eventhubs/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/timeconv.h"

namespace mv::eventhubs {

namespace {

// Returns a view into `endpoint`, so the result must not outlive that text. A port, if present,
// stays part of the host.
std::string_view HostOf(std::string_view endpoint) {
  if (size_t p = endpoint.find("://"); p != std::string_view::npos) endpoint.remove_prefix(p + 3);
  // The scheme has to be gone by now, or this search would stop at the slashes of "://" and leave
  // only "sb:".
  if (size_t p = endpoint.find('/'); p != std::string_view::npos) endpoint = endpoint.substr(0, p);
  return endpoint;
}

}  // namespace

std::string ConnectionString::Host() const { return std::string(HostOf(Endpoint)); }

std::string ConnectionString::Namespace() const {
  std::string_view host = HostOf(Endpoint);
  // With no dot in the host, `find` gives `npos` and the whole host is returned.
  return std::string(host.substr(0, host.find('.')));
}

// Key names match in any letter case and order, unknown keys are ignored, and a repeated key keeps
// its last value. All four known fields are required.
base::Result<ConnectionString> ParseConnectionString(std::string_view text) {
  ConnectionString cs;
  for (const std::string& raw : base::Split(text, ";")) {
    std::string_view part = base::TrimSpace(raw);
    // Lets a trailing or doubled ";" pass.
    if (part.empty()) continue;
    // Splits at the first "=" only, because a base64 key may itself end in "=":
    // "SharedAccessKey=abc=" yields "abc=".
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Only the key is named: the part may be a misplaced secret.
      return base::Fail("connection string has a part without \"=\"");
    }
    const std::string key = base::ToLower(base::TrimSpace(part.substr(0, eq)));
    std::string value(base::TrimSpace(part.substr(eq + 1)));
    if (key == "endpoint") {
      cs.Endpoint = std::move(value);
    } else if (key == "sharedaccesskeyname") {
      cs.KeyName = std::move(value);
    } else if (key == "sharedaccesskey") {
      cs.Key = std::move(value);
    } else if (key == "entitypath") {
      cs.EntityPath = std::move(value);
    }
  }
  if (cs.Host().empty()) return base::Fail("connection string has no Endpoint");
  if (cs.KeyName.empty()) return base::Fail("connection string has no SharedAccessKeyName");
  if (cs.Key.empty()) return base::Fail("connection string has no SharedAccessKey");
  if (cs.EntityPath.empty()) return base::Fail("connection string has no EntityPath");
  return cs;
}

// Empty values are refused here because `Token` signs without checking them again.
base::Result<TokenProvider> TokenProvider::New(std::string key_name, std::string key) {
  if (key_name.empty()) return base::Fail("shared access key name must not be empty");
  if (key.empty()) return base::Fail("shared access key must not be empty");
  return TokenProvider(std::move(key_name), std::move(key));
}

std::string TokenProvider::Token(std::string_view audience, TimePoint expiry) const {
  const std::string sr = QueryEscape(audience);
  // Drops the fraction of a second, so an expiry of 1000.9 s is sent as 1000 and the token does
  // not outlast the time asked for.
  const int64_t se =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  // Signs the escaped audience and the expiry exactly as they are sent below; the receiver
  // recomputes the signature over those texts, so any difference invalidates the token. The key's
  // characters are used as they stand, without base64 decoding.
  const std::string sig = Base64Encode(HmacSha256(key_, sr + "\n" + std::to_string(se)));
  // The base64 signature can contain "+", "/" and "=", which would be misread between the "&"
  // fields, so it is escaped as well.
  return "SharedAccessSignature sr=" + sr + "&sig=" + QueryEscape(sig) +
         "&se=" + std::to_string(se) + "&skn=" + QueryEscape(key_name_);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for every three bytes begun: 32 bytes give 4 * 11 = 44. `EVP_EncodeBlock` also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return base::Fail("not base64: length is not a multiple of 4");
  // Checked beforehand because `EVP_DecodeBlock` tolerates surrounding white space, which this
  // function refuses.
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) {
      return base::Fail("not base64: character outside the alphabet");
    }
  }
  // Padding may fill only the last two places with nothing after it: "a===" and "ab=c" both fail.
  const size_t pad = text.find('=');
  if (pad != std::string_view::npos &&
      (text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string_view::npos)) {
    return base::Fail("not base64: misplaced padding");
  }
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return base::Fail("not base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  // The digest is 32 raw bytes that may include zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps `isalnum` and the shift valid from 0x80 up. Each byte is
  // escaped alone: "/" is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The OS source failed; a seeded generator still gives distinct ids.
    for (auto& x : b) x = static_cast<unsigned char>(base::ThreadRandom()());
  }
  // Sets the version digit to 4 and, in the next step, the top two bits to 10, as a random UUID
  // requires; 0xAB becomes 0x4B here.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out, 36);
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down, so the time of day stays positive before 1970 as well.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out =
      base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  // 120000 microseconds become ".12". Skipping zero guarantees a non-zero digit at which the
  // trimming stops.
  if (frac != 0) {
    std::string digits = base::Sprintf("%06d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

base::Result<TimePoint> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&] { return base::Fail(base::Sprintf("cannot read time %q as RFC 3339", text)); };
  int y, mo, d, h, mi, s;
  int consumed = 0;
  const std::string str(text);
  // `%n` records how much was read without adding to the count of 6. Requiring 19 rejects
  // shortened fields such as a one-digit hour, and keeps `substr(19)` within the text.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
          6 ||
      consumed != 19) {
    return fail();
  }
  std::string_view rest = text.substr(19);
  int64_t micros = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      // Digits past the sixth are read but dropped. Shorter fractions are scaled up below: ".5"
      // becomes 500000.
      if (digits < 6) micros = micros * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return fail();
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  int64_t offset_min = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return fail();
    // The sign covers hours and minutes together, so "-00:30" is -30. The offset is subtracted at
    // the end: 12:00+02:00 is 10:00 UTC.
    offset_min = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return fail();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return fail();
  return TimePoint(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros) -
         minutes(offset_min);
}

int64_t UnixMillis(TimePoint t) {
  // Rounds down, so one microsecond before the epoch gives -1 and not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::optional<TimePoint> FromUnixMillis(int64_t ms) {
  auto t = base::TimeFromUnixMillis(ms);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::microseconds>(*t);
}

}  // namespace mv::eventhubs
