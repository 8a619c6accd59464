/*
 * Builds the thread's generator on its first call, mixing eight entropy words through a seed
 * sequence, and returns the same one afterwards.
 */
#include "base/random.h"

#include <memory>

namespace mv::base {

std::mt19937_64& ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> gen;
  if (gen == nullptr) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    gen = std::make_unique<std::mt19937_64>(seq);
  }
  return *gen;
}

}  // namespace mv::base
