// The calling thread's random number generator, for jitter, back-off and random identifiers.
//
// One generator per thread, seeded from the operating system's entropy source when the thread
// first asks for it, and kept on the heap: a thread that never draws a number holds none of its
// 2.5 KB in the thread-local block that every new thread of the process gets (and zeroes), and
// all the callers of one thread share one generator. Safe from any thread; the reference is only
// for the calling thread, which must not hand it to another.
#pragma once

#include <random>

namespace mv::base {

std::mt19937_64& ThreadRandom();

}  // namespace mv::base
