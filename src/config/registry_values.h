// The two registry values that start-up and the service handler read, under
// HKEY_LOCAL_MACHINE "SOFTWARE\Morvantis". Stateless; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/windows/registry.h"

namespace mv::config {

// The install directory, the string value "AppPath"; registry errors as they are.
base::Result<std::string> AppPath(base::Registry& registry = base::DefaultRegistry());

// The string value "ApiKey", trimmed and in lower case, which must then be a UUID in canonical
// form; otherwise an error saying "invalid api token format" (the value is not repeated).
base::Result<std::string> APIKey(base::Registry& registry = base::DefaultRegistry());

}  // namespace mv::config
