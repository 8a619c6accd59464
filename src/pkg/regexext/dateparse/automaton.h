// Building blocks of the scanner and the format parser: a small expression tree over bytes, its
// nondeterministic automaton, and the deterministic automaton made from it by subset
// construction. Both automata are built once, on first use, from the shapes of the layout table;
// at run time a scan is only table lookups. A built Dfa is immutable and safe to share.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace mv::dateparse::internal {

using ByteSet = std::bitset<256>;

// An expression over bytes. A byte step may carry tag bits, which the automaton reports for every
// byte consumed by a step that carries them.
struct Re {
  enum class Kind { kBytes, kSeq, kAlt, kStar };
  Kind kind;
  ByteSet bytes;  // kBytes
  uint8_t tag = 0;
  std::vector<std::shared_ptr<const Re>> subs;
};
using ReP = std::shared_ptr<const Re>;

ReP Bytes(const ByteSet& set, uint8_t tag = 0);
ReP Chars(std::string_view chars, uint8_t tag = 0);  // one byte out of chars
ReP Range(char lo, char hi, uint8_t tag = 0);        // one byte in [lo, hi]
inline ReP Digit() { return Range('0', '9'); }       // one byte in [0, 9]
ReP Str(std::string_view s);                         // the bytes of s in order
ReP Seq(std::vector<ReP> subs);
ReP Alt(std::vector<ReP> subs);
ReP Star(ReP sub);
ReP Plus(ReP sub);
ReP Opt(ReP sub);
ReP Empty();

// A deterministic automaton over bytes. State 0 is the dead state, which every transition out of
// it leads back to; `start` is the state before any byte.
struct Dfa {
  uint32_t start = 0;
  int num_classes = 0;
  std::array<uint8_t, 256> byte_class{};
  std::vector<uint32_t> next;   // [state * num_classes + class]
  std::vector<uint8_t> tags;    // same index: the tags of the bytes that take this transition
  std::vector<int16_t> accept;  // [state]: the lowest rank of an alternative that ends here, or -1

  uint32_t Step(uint32_t state, unsigned char byte) const {
    return next[state * num_classes + byte_class[byte]];
  }
  uint8_t TagOf(uint32_t state, unsigned char byte) const {
    return tags[state * num_classes + byte_class[byte]];
  }
  size_t num_states() const { return accept.size(); }
};

// Builds the automaton that runs all alternatives at once; alternative i has rank i. A state
// accepts with the lowest rank among the alternatives that have just ended.
Dfa BuildDfa(const std::vector<ReP>& alternatives);

}  // namespace mv::dateparse::internal
