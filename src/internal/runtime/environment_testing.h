// Tests only: environments of made-up agent instances.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/runtime.h"

namespace mv::runtime::testing {

// An instance with the tag `tag`, every other setting at its zero value, and no pusher or client.
inline EnvironmentPtr Tagged(std::string tag) {
  auto env = std::make_shared<Environment>();
  env->settings.Tag = std::move(tag);
  return env;
}

}  // namespace mv::runtime::testing
