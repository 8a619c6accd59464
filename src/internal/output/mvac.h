// Capture ids (MVAC): the six-digit id under which an alert's context lines are captured.
//
// Ids come from the operating system's random source, never from a seeded generator, so that
// agents started at the same moment do not hand out the same ids. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mv::output {

// Makes capture ids. The observation reporter owns one; tests may give their own.
class MVACGenerator {
 public:
  virtual ~MVACGenerator() = default;
  virtual std::string Generate() = 0;
};

// Six bytes of the system's random source, each modulo 10 picking a digit of "1234567890".
// Ends the process when the source cannot give six bytes.
class DefaultMVACGenerator final : public MVACGenerator {
 public:
  std::string Generate() override;
};

// The id of six given bytes, as `DefaultMVACGenerator` forms it.
std::string MVACFromBytes(const std::array<uint8_t, 6>& bytes);

}  // namespace mv::output
