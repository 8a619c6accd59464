// Seed inputs of a fuzz target, for tests only.
//
// Random bytes rarely get past a parser's first check, so the fuzz driver of the plain test build
// (cmake/fuzz_driver.cpp) also mutates well-formed inputs the target names: it changes digits and
// bytes, swaps in boundary numbers, inserts and deletes, splices two inputs together and cuts them
// short. A target lists its seeds once, at namespace scope of its *_fuzz.cpp:
//
//   MV_FUZZ_SEEDS("<34>1 2003-10-11T22:14:15.003Z host su - ID47 - hi",
//                 "<13>Jan  5 01:02:03 host su[12]: hi")
//
// Use string_view literals ("a\0b"sv, after `using namespace std::literals`) for seeds holding
// NUL bytes. A target without seeds gets random inputs only. Under libFuzzer (-DMV_FUZZ=ON) the
// list is unused; give libFuzzer a corpus directory instead.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// Points `*seeds` at the target's seeds and returns how many there are. Weak, so that the driver
// links, and finds no seeds, when a target names none.
extern "C" __attribute__((weak)) size_t MvFuzzSeeds(const std::string_view** seeds);

#define MV_FUZZ_SEEDS(...)                                           \
  extern "C" size_t MvFuzzSeeds(const std::string_view** seeds) {    \
    static const std::string_view kMvFuzzSeedList[] = {__VA_ARGS__}; \
    *seeds = kMvFuzzSeedList;                                        \
    return std::size(kMvFuzzSeedList);                               \
  }
