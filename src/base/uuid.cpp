/*
 * Builds an identifier from two 64-bit draws of the calling thread's generator, overwrites the
 * version and variant bits, and prints the 16 bytes as hexadecimal.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <random>

#include "base/random.h"

namespace mv::base {

std::string NewUUID() {
  std::mt19937_64& gen = ThreadRandom();
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); i += 8) {
    const uint64_t r = gen();
    for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace mv::base
