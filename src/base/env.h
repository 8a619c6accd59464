// The process environment as the agent reads it.
#pragma once

#include <cstdlib>
#include <string>

namespace mv::base {

// The value of the environment variable `name`; empty when it is unset.
inline std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace mv::base
