// The end of a std::mutex, told to ThreadSanitizer.
//
// ThreadSanitizer knows a mutex by its address, and libstdc++'s std::mutex ends without a word
// (no pthread_mutex_destroy), so a mutex that later lives where an ended one lived (the locals of
// one test after another, the same stack depth each time) inherits the ended one's lock order.
// Orders of unrelated objects then join into a reported lock-order cycle that no run can take.
// Owners that tests keep as locals call `MutexEnds` on their mutexes from their destructor. Does
// nothing outside a ThreadSanitizer build; the mutex must be unlocked and is not used again.
#pragma once

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace mv::base {

inline void MutexEnds([[maybe_unused]] std::mutex& mu) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_destroy(&mu, 0);
#endif
}

}  // namespace mv::base
