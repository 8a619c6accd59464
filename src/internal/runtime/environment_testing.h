// Tests only: environments of made-up agent instances.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/runtime.h"

namespace mv::runtime::testing {

// An instance with the tag `tag`, every other setting at its zero value, no pusher or client,
// and services of its own.
inline EnvironmentPtr Tagged(std::string tag) {
  auto env = std::make_shared<Environment>();
  env->settings.Tag = std::move(tag);
  env->services = OwnServices();
  return env;
}

// An instance with every setting at its zero value and services of its own.
inline EnvironmentPtr WithOwnServices() { return Tagged(""); }

}  // namespace mv::runtime::testing
