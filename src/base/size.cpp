/*
 * Parses a size text in one left-to-right pass with a single index: whole digits, fraction, blank,
 * unit, then the optional suffix letters. The index must end exactly at the end of the text, which
 * is how trailing characters are rejected. Only integer arithmetic is used, with an overflow check
 * before each step that could pass 64 bits.
 */
#include "base/size.h"

#include <cmath>
#include <string>

namespace mv::base {

Result<uint64_t> ParseSize(std::string_view text) {
  auto invalid = [&] { return Fail("invalid size: '" + std::string(text) + "'"); };
  std::string_view s = text;
  size_t i = 0;
  uint64_t whole = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, since the unsigned product would wrap silently. With
    // 1844674407370955161 read so far, a final 5 still fits and a 6 fails.
    if (whole > (UINT64_MAX - digit) / 10) return invalid();
    whole = whole * 10 + digit;
    i++;
  }
  if (i == 0) return invalid();
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return invalid();
    fraction = s.substr(start, i - start);
  }
  if (i < s.size() && s[i] == ' ') i++;
  uint64_t multiplier = 1;
  if (i < s.size()) {
    switch (s[i] | 0x20) {
      case 'k':
        multiplier = 1000ULL;
        break;
      case 'm':
        multiplier = 1000000ULL;
        break;
      case 'g':
        multiplier = 1000000000ULL;
        break;
      case 't':
        multiplier = 1000000000000ULL;
        break;
      case 'p':
        multiplier = 1000000000000000ULL;
        break;
      default:
        break;
    }
    if (multiplier != 1) i++;
  }
  if (i < s.size() && (s[i] | 0x20) == 'i') i++;
  if (i < s.size() && (s[i] | 0x20) == 'b') i++;
  if (i != s.size()) return invalid();
  if (multiplier != 1 && whole > UINT64_MAX / multiplier) return invalid();
  uint64_t bytes = whole * multiplier;
  // The fraction in exact integer steps: digits beyond the unit's precision are dropped.
  uint64_t scale = multiplier;
  // For "1.5k" the scale drops from 1000 to 100 and the digit adds 500. Without a unit it reaches
  // 0 at once, so "1.5" gives 1.
  for (char c : fraction) {
    scale /= 10;
    if (scale == 0) break;
    uint64_t add = static_cast<uint64_t>(c - '0') * scale;
    if (bytes > UINT64_MAX - add) return invalid();
    bytes += add;
  }
  return bytes;
}

}  // namespace mv::base
