// The text of times as the variables page shows them: RFC 3339 in local time with up to nine
// fractional digits, trailing zeros dropped, and the zone's offset ("Z" where it is zero).
//
// A page shows thousands of such times, nearly all of them within a few seconds of each other
// (the components of a thousand sources register as the sources are found). A `LocalTimeText`
// keeps the local time of the last seconds it converted, so that each second is converted once;
// it sees the zone as it was when it converted a second, so one is made for one page (or one
// text) and let go: a zone set later applies to the next.
//
// A `LocalTimeText` is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mv::exp {

class LocalTimeText {
 public:
  // The most a text takes.
  static constexpr size_t kMaxSize = 64;

  // Writes the text of `t` into `buf` (`kMaxSize` bytes); returns its length.
  size_t Write(std::chrono::system_clock::time_point t, char* buf);

 private:
  // A second's text without its fraction: the date and time of day, and the zone's offset.
  struct Second {
    bool known = false;
    uint8_t date_size;
    uint8_t zone_size;
    int64_t secs;
    char date[40] = {};
    char zone[8] = {};
  };
  static void Convert(int64_t secs, Second& s);

  static constexpr size_t kSeconds = 8;  // kept by the second's last bits
  Second seconds_[kSeconds];
};

}  // namespace mv::exp
