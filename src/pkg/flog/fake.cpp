/*
 * Builds random but plausible values by picking from the fixed tables below and joining the pieces
 * with punctuation and small numbers. Every choice is drawn from `Shared()`, so a value depends on
 * the generator's state and each call moves that state on. The simple makers return one table
 * entry as it stands, while `URL` takes its host from `DomainName`. Entries are inserted without
 * escaping, so their spelling decides whether a result keeps its shape.
 */
#include "pkg/flog/fake.h"

#include <array>
#include <cctype>
#include <string_view>

#include "pkg/flog/rand.h"

namespace mv::flog::fake {

namespace {

// Gives each entry an equal chance: `Intn(N)` yields 0 to N - 1, a valid index for a list that
// isn't empty. The view points into a string literal of the tables here, so it stays valid after
// the call.
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& list) {
  return list[static_cast<size_t>(Shared().Intn(static_cast<int64_t>(N)))];
}

// Each entry is one lower-case word without blanks, because `URL` puts it into a path unescaped.
constexpr std::array<std::string_view, 24> kWords = {
    "lantern", "quarry",  "meadow", "copper", "harbor", "thistle", "ember",   "vessel",
    "orchard", "granite", "willow", "signal", "beacon", "falcon",  "cobalt",  "saddle",
    "pebble",  "juniper", "tundra", "marble", "canyon", "ripple",  "bramble", "lattice",
};

constexpr std::array<std::string_view, 16> kFirstNames = {
    "Mira",   "Tolvan", "Esker", "Brannoch", "Quilla", "Davor",  "Sela",  "Orrin",
    "Kestra", "Halden", "Ymke",  "Corvin",   "Lisset", "Tamsin", "Ruedi", "Anwen",
};

constexpr std::array<std::string_view, 12> kLastNames = {
    "Velmora", "Ashgrove",    "Pellin", "Durrant", "Oakhurst", "Mernick",
    "Sorvald", "Brightwater", "Kell",   "Tarrow",  "Finchley", "Ostrand",
};

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE",
};

// The pick is uniform, so a code comes up about once in 20 calls; listing one twice would double
// its share.
constexpr std::array<int, 20> kStatusCodes = {
    200, 201, 202, 204, 301, 302, 304, 400, 401, 403,
    404, 405, 406, 408, 409, 429, 500, 502, 503, 504,
};

constexpr std::array<std::string_view, 8> kLevels = {
    "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug",
};

// Keep these in lower case: `DomainName` lower-cases only the name before the dot.
constexpr std::array<std::string_view, 10> kTlds = {
    "example", "test", "invalid", "local", "internal", "lan", "corp", "home", "demo", "sample",
};

// No entry holds a double quote: the combined access lines wrap the agent in quotes, and one
// inside would end the field early.
constexpr std::array<std::string_view, 10> kAgents = {
    "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Quillfox/118.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Corvium/119.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 13_5) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.6 Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 Corvium/119.0 Mobile",
    "curl/7.88.1",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "Opera/9.80 (X11; Linux i686) Presto/2.12.388 Version/12.16",
};

// Jargon for the hacker phrases: "<verb> the <adjective> <noun>, then <verb> the <noun>!".
constexpr std::array<std::string_view, 10> kHackVerbs = {
    "reroute", "compile", "parse",  "index",  "quantify",
    "bypass",  "hash",    "encode", "mirror", "defragment",
};
constexpr std::array<std::string_view, 10> kHackAdjectives = {
    "virtual", "redundant", "wireless", "optical",     "neural",
    "primary", "auxiliary", "digital",  "open-source", "back-end",
};
constexpr std::array<std::string_view, 10> kHackNouns = {
    "firewall", "kernel", "protocol", "bus",    "circuit",
    "array",    "socket", "driver",   "matrix", "pipeline",
};

constexpr std::array<std::string_view, 10> kBuzzAdverbs = {
    "seamlessly", "proactively", "dynamically", "holistically", "rapidly",
    "globally",   "efficiently", "boldly",      "quickly",      "continually",
};
constexpr std::array<std::string_view, 10> kBuzzVerbs = {
    "empower", "leverage", "streamline", "orchestrate", "incubate",
    "unlock",  "grow",     "reinvent",   "synergize",   "deliver",
};
// The capitals, blanks, '&', '/' and '%' in this list give `RandResourceURI` something to
// lower-case and to escape.
constexpr std::array<std::string_view, 10> kBuzzNouns = {
    "value chains", "platforms",   "paradigms", "mindshare",   "Deliverables",
    "e-markets",    "ROI & reach", "synergies", "Niches/100%", "web-readiness",
};

}  // namespace

std::string IPv4Address() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    // The first number starts at 1, so no address begins with 0; the other three may be 0.
    out += std::to_string(Shared().IntRange(i == 0 ? 1 : 0, 255));
  }
  return out;
}

std::string DomainName() {
  std::string name(Pick(kLastNames));
  // The cast keeps the argument in the range `tolower` accepts; a negative char would be
  // undefined.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name + "." + std::string(Pick(kTlds));
}

std::string URL() {
  std::string out = Shared().Intn(2) == 0 ? "http://" : "https://";
  out += DomainName();
  out += "/";
  out += Pick(kWords);
  if (Shared().Intn(2) == 0) {
    out += "/";
    out += Pick(kWords);
  }
  return out;
}

std::string UserAgent() { return std::string(Pick(kAgents)); }

// With "Mira", "Velmora" and 7 the result is "Mira.Velmora7" or, in the other half of the cases,
// "MiraVelmora7". The number is not padded, so the length varies.
std::string Username() {
  std::string out(Pick(kFirstNames));
  out += Shared().Intn(2) == 0 ? "." : "";
  out += Pick(kLastNames);
  out += std::to_string(Shared().IntRange(0, 99));
  return out;
}

std::string Word() { return std::string(Pick(kWords)); }

std::string HTTPMethod() { return std::string(Pick(kMethods)); }

int HTTPStatusCode() {
  return kStatusCodes[static_cast<size_t>(Shared().Intn(kStatusCodes.size()))];
}

std::string LogLevel() { return std::string(Pick(kLevels)); }

std::string HackerPhrase() {
  std::string out = std::string(Pick(kHackVerbs)) + " the " + std::string(Pick(kHackAdjectives)) +
                    " " + std::string(Pick(kHackNouns)) + ", then " +
                    std::string(Pick(kHackVerbs)) + " the " + std::string(Pick(kHackNouns)) + "!";
  // The verbs are stored in lower case and none is empty, so there is a first letter to raise:
  // "hash the neural bus" becomes "Hash the neural bus".
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string BuzzPhrase() {
  return std::string(Pick(kBuzzAdverbs)) + " " + std::string(Pick(kBuzzVerbs)) + " " +
         std::string(Pick(kBuzzNouns));
}

}  // namespace mv::flog::fake
