// Credentials and small codecs of the event hub client: the hub's connection string, the
// shared-access-signature tokens made from its key, and the encodings they and the blob store's
// shared-key signing need (base64, HMAC-SHA256, URL escaping), plus the text form of event times.
//
// Used by the hub receivers, the event-processor host, the blob client and the event hub input.
// Key material never appears in an error text made here. All functions are thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::eventhubs {

// Event times: microseconds reach back to year 1, which nanosecond clocks cannot.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;
// The zero time, 0001-01-01T00:00:00Z: the enqueue time of "no position yet".
inline constexpr TimePoint kZeroTime{std::chrono::microseconds(-62135596800LL * 1000000)};

// The parts of a hub connection string ("Endpoint=sb://ns.host/;SharedAccessKeyName=..;
// SharedAccessKey=..;EntityPath=hub"). Key names match in any letter case; a value may hold "=".
struct ConnectionString {
  std::string Endpoint;  // as written, such as sb://ns.servicebus.windows.net/
  std::string KeyName;
  std::string Key;  // a credential
  std::string EntityPath;

  // The host name of the endpoint ("ns.servicebus.windows.net").
  std::string Host() const;
  // The first label of the host name ("ns").
  std::string Namespace() const;
};

// Fails when a part has no "=", or when the endpoint, key name, key or entity path is missing.
// The texts name the offending key, never a value.
base::Result<ConnectionString> ParseConnectionString(std::string_view text);

// Makes shared-access-signature tokens for one key; copyable, thread-safe.
class TokenProvider {
 public:
  // Fails when the key name or the key is empty.
  static base::Result<TokenProvider> New(std::string key_name, std::string key);

  // "SharedAccessSignature sr=<audience>&sig=<signature>&se=<expiry>&skn=<key name>", the
  // signature an HMAC-SHA256 of the escaped audience and the expiry in Unix seconds.
  std::string Token(std::string_view audience, TimePoint expiry) const;

 private:
  TokenProvider(std::string key_name, std::string key)
      : key_name_(std::move(key_name)), key_(std::move(key)) {}
  std::string key_name_;
  std::string key_;
};

std::string Base64Encode(std::string_view data);
// Fails on anything that is not padded standard base64.
base::Result<std::string> Base64Decode(std::string_view text);
std::string HmacSha256(std::string_view key, std::string_view data);
// Escapes every byte outside the unreserved set (letters, digits, "-_.~") as %XX.
std::string QueryEscape(std::string_view s);
// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

// RFC 3339 in UTC with the fraction of the second, trailing zeros dropped
// ("2024-05-01T12:00:00.123Z", the zero time "0001-01-01T00:00:00Z").
std::string FormatTime(TimePoint t);
// Reads RFC 3339 with an optional fraction and a "Z" or numeric offset.
base::Result<TimePoint> ParseTime(std::string_view text);
// Milliseconds since the Unix epoch, negative before it; the form of AMQP timestamps.
int64_t UnixMillis(TimePoint t);
// The time of an AMQP timestamp, or none outside what the system clock's nanosecond time point
// holds (1677-09-21 to 2262-04-11): a peer's timestamp is outside input, and the times handed on
// must convert to the clock's time point without overflow.
std::optional<TimePoint> FromUnixMillis(int64_t ms);

}  // namespace mv::eventhubs
