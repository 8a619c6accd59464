/*
 * Draws six random bytes from the system and turns each into one decimal digit of a capture id.
 */
#include "internal/output/mvac.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "pkg/log/log.h"

namespace mv::output {

std::string MVACFromBytes(const std::array<uint8_t, 6>& bytes) {
  static constexpr char kDigits[] = "1234567890";
  std::string id(bytes.size(), '0');
  // Byte 25 gives 25 % 10 = 5 and so '6'; byte 0 gives '1'.
  for (size_t i = 0; i < bytes.size(); ++i) id[i] = kDigits[bytes[i] % 10];
  return id;
}

std::string DefaultMVACGenerator::Generate() {
  std::array<uint8_t, 6> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // May return fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // `got`.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal("failed to read random bytes for capture id, err: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return MVACFromBytes(bytes);
}

}  // namespace mv::output
